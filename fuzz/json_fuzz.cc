// The JSON reader and writer. Besides not crashing:
// - the token Reader walking the whole document (skipValue, finish) accepts
//   exactly what parse() accepts, with the same message when it refuses;
// - skipping for syntax only accepts at least that, and refuses with
//   parse()'s message wherever no number is out of a double's range;
// - what writeIndented writes parses again, and writing that tree gives the
//   same text: the written form is a fixed point;
// - the streaming writer, with a chunk size taken from the input, hands out
//   exactly that text, and a sink that stops it gets no piece more.
// Values are compared through their written text rather than with ==, since
// comparing trees recurses and a deep one would overflow the stack here.
#include "invariant.h"
#include "json/reader.h"
#include "json/writer.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

using ze::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ze::json::parse(text);

  ze::json::Reader reader(text);
  ze::Status walked = reader.skipValue();
  if (walked) walked = reader.finish();
  require(parsed.has_value() == walked.has_value(), "parse {} but the Reader {}: {}", parsed ? "accepts" : "refuses",
          walked ? "accepts" : "refuses", parsed ? walked.error().message() : parsed.error().message());
  ze::json::Reader syntax(text);
  ze::Status checked = syntax.skipValue(ze::json::Reader::Check::syntaxOnly);
  if (checked) checked = syntax.finish();
  if (parsed)
    require(checked.has_value(), "parse accepts but a syntax-only skip refuses: {}", checked.error().message());
  if (!parsed) {
    require(parsed.error().message() == walked.error().message(), "parse says \"{}\", the Reader \"{}\"",
            parsed.error().message(), walked.error().message());
    const bool outOfRange = parsed.error().message().find("out of the range of a double") != std::string::npos;
    require(outOfRange || (!checked && checked.error().message() == parsed.error().message()),
            "parse says \"{}\", a syntax-only skip {}", parsed.error().message(),
            checked ? "accepts" : checked.error().message());
    return 0;
  }

  const std::string written = ze::json::writeIndented(*parsed);
  const auto reparsed = ze::json::parse(written);
  require(reparsed.has_value(), "the written form does not parse: {}\n{}", reparsed ? "" : reparsed.error().message(),
          written);
  const std::string rewritten = ze::json::writeIndented(*reparsed);
  require(rewritten == written, "writing is not stable:\n{}\n---\n{}", written, rewritten);

  const std::size_t chunk = 1 + size % 61;
  std::string streamed;
  const bool finished = ze::json::writeIndented(
      *parsed,
      [&](std::string_view piece) {
        require(!piece.empty(), "an empty piece");
        streamed += piece;
        return true;
      },
      chunk);
  require(finished, "the streaming writer stopped on its own");
  require(streamed == written, "streaming in chunks of {} differs:\n{}\n---\n{}", chunk, written, streamed);

  // Stopped after its first piece: what it handed out is a start of the text.
  std::string first;
  std::size_t pieces = 0;
  const bool stopped = !ze::json::writeIndented(
      *parsed,
      [&](std::string_view piece) {
        ++pieces;
        first += piece;
        return false;
      },
      chunk);
  require(pieces == 1, "{} pieces after the sink said stop", pieces);
  require(stopped, "the writer reports success after the sink said stop");
  require(written.starts_with(first), "the first piece is no start of the text");
  return 0;
}

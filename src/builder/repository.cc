/*
 * Turns the JSON text of a repository listing into records, reading it front to back through one
 * Reader. The list decoder hands that reader to the element decoder, which looks each key up in a
 * small table of member pointers and writes straight into the record. The first error ends the
 * decoding, and the records gathered so far are dropped.
 */
#include "builder/repository.h"

#include "json/reader.h"
#include "os/text/ascii_case.h"

#include <fmt/format.h>

#include <optional>

namespace ze::builder {
namespace {

using json::Reader;

struct Field {
  std::string_view Key;
  std::string Repository::*Member;
};

// A key listed here must map to a std::string member, since the element decoder accepts only a
// string or null for it.
constexpr Field fields[] = {
    {"name", &Repository::Name},
    {"clone_url", &Repository::CloneURL},
};

const Field* fieldFor(std::string_view key) {
  for (const Field& field : fields) {
    if (field.Key == key) return &field;
  }
  // Tried only once no entry matches exactly, so "Clone_URL" still finds clone_url.
  for (const Field& field : fields) {
    if (os::equalIgnoringAsciiCase(field.Key, key)) return &field;
  }
  return nullptr;
}

Error wrongKind(std::string_view what, Reader::Kind kind, std::string_view wanted, std::size_t offset) {
  return Error(fmt::format("cannot decode repositories: {} is {} {}, not {} (offset {})", what,
                           kind == Reader::Kind::array || kind == Reader::Kind::object ? "an" : "a",
                           json::kindName(kind), wanted, offset));
}

// One element of the list: an object, or null for an empty record. A later
// key for the same field overwrites an earlier one; a null value leaves the
// field as it was.
Status decodeRepository(Reader& reader, std::size_t index, Repository& repo) {
  ZE_TRY_ASSIGN(auto kind, reader.peek());
  if (kind == Reader::Kind::null) return reader.readNull();
  if (kind != Reader::Kind::object)
    return fail(wrongKind(fmt::format("element {}", index), kind, "an object", reader.offset()));
  ZE_TRY(reader.beginObject());
  for (;;) {
    ZE_TRY_ASSIGN(auto key, reader.nextKey());
    // The object has ended; for {} this comes at once and both fields stay empty.
    if (!key) return {};
    const Field* field = fieldFor(*key);
    if (field == nullptr) {
      // Ignored values are checked for syntax only: their range is no concern here.
      ZE_TRY(reader.skipValue(Reader::Check::syntaxOnly));
      continue;
    }
    ZE_TRY_ASSIGN(auto valueKind, reader.peek());
    if (valueKind == Reader::Kind::null) {
      ZE_TRY(reader.readNull());
    } else if (valueKind == Reader::Kind::string) {
      ZE_TRY_ASSIGN(repo.*(field->Member), reader.readString());
    } else {
      return fail(
          wrongKind(fmt::format("\"{}\" of element {}", field->Key, index), valueKind, "a string", reader.offset()));
    }
  }
}

}  // namespace

Result<std::vector<Repository>> decodeRepositories(std::string_view body) {
  Reader reader(body);
  std::vector<Repository> repos;
  ZE_TRY_ASSIGN(auto kind, reader.peek());
  if (kind == Reader::Kind::null) {
    ZE_TRY(reader.readNull());
  } else if (kind != Reader::Kind::array) {
    return fail(wrongKind("the answer", kind, "an array", reader.offset()));
  } else {
    ZE_TRY(reader.beginArray());
    for (;;) {
      ZE_TRY_ASSIGN(bool more, reader.nextElement());
      if (!more) break;
      // Read before the call because argument evaluation order is unspecified: beside
      // emplace_back(), size() could give 0 or 1 for the first element.
      const std::size_t index = repos.size();
      // The record is appended before it is decoded, so a null element keeps its place: in [null,
      // 5] the error names element 1.
      ZE_TRY(decodeRepository(reader, index, repos.emplace_back()));
    }
  }
  // Reached after a null answer as well as after an array.
  ZE_TRY(reader.finish());
  return repos;
}

}  // namespace ze::builder

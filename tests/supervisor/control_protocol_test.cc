/*
 * Checks the control protocol's messages by writing them and reading them back, and by feeding the
 * parsers lines they must refuse. An answer is read in two steps: parseControlAnswer gives either
 * a value or the error that the answer carries, and readStatus or readActionResults then takes the
 * contents out of that value. Requests and status answers are each a single line, closed by its
 * one newline.
 */
#include "supervisor/control_protocol.h"

#include "json/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ze::supervisor {
namespace {

struct RefusedRequest {
  std::string Line;
  std::string Error;
};

TEST(ControlProtocol, RefusesWhatIsNoRequestOfThisVersion) {
  // The rows go from the outside in: JSON syntax, the object, its version, the command and last
  // the services. A missing list and an empty one get the same message, since both name no
  // service.
  const RefusedRequest cases[] = {
      {"status", "not JSON: invalid character 's' looking for beginning of value at offset 0"},
      {"[1]", "a request is a JSON object"},
      {R"({"command":"status"})", "no \"version\""},
      {R"({"version":2,"command":"status"})", "version 2 is not spoken here (version 1 is)"},
      {R"({"version":1})", "no \"command\""},
      {R"({"version":1,"command":"reboot"})", "unknown command \"reboot\""},
      {R"({"version":1,"command":"restart"})", "\"services\" is to name one service or more"},
      {R"({"version":1,"command":"stop","services":[]})", "\"services\" is to name one service or more"},
      {R"({"version":1,"command":"start","services":[1]})", "a service name is a text"},
  };
  for (const auto& c : cases) {
    auto request = parseControlRequest(c.Line);
    ASSERT_FALSE(request) << c.Line;
    EXPECT_EQ(request.error().message(), c.Error) << c.Line;
  }
}

TEST(ControlProtocol, ARequestReadsBackAsItWasWritten) {
  for (auto command : {ControlCommand::restart, ControlCommand::stop, ControlCommand::start}) {
    ControlRequest request{command, {"mail", "ze-auth"}};
    std::string line = encodeControlRequest(request);
    ASSERT_TRUE(line.ends_with("\n"));
    // The first newline is also the last byte, so a reader can take everything up to it as one
    // request. The parser is then given the line without it.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    auto back = parseControlRequest(line.substr(0, line.size() - 1));
    ASSERT_TRUE(back) << line;
    EXPECT_EQ(back->Command, command);
    EXPECT_EQ(back->Services, request.Services);
  }
  // A request without services leaves the key out altogether instead of writing an empty list.
  EXPECT_EQ(encodeControlRequest({ControlCommand::status, {}}), "{\"command\":\"status\",\"version\":1}\n");
}

TEST(ControlProtocol, TheStatusDocumentKeepsEveryField) {
  ServiceStatus ready;
  ready.Name = "ze-mail";
  ready.PID = 4242;
  ready.State = "ready";
  ready.Port = 46001;
  ready.Ready = true;
  ready.StartedAt = "2026-12-21T22:05:01.123Z";
  ready.UptimeMs = 1500;
  ready.Restarts = 2;
  ready.LastEnd = "exit status 1";
  // 2^40 does not fit in 32 bits, so a counter narrowed on its way through the JSON would show.
  ready.OutputBytes = 1ULL << 40;
  ready.DroppedBytes = 7;
  // Sets just the name, state and restart delay, to follow unset fields through writing and
  // reading.
  ServiceStatus waiting;
  waiting.Name = "ze-auth";
  waiting.State = "restarting";
  waiting.RestartInMs = 3900;
  StatusDocument status{99, "/home/me/platform", {ready, waiting}};

  std::string line = encodeStatusAnswer(status);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  // Unlike the request above, the answer is parsed with its newline still on.
  auto answer = parseControlAnswer(line);
  ASSERT_TRUE(answer) << line;
  auto back = readStatus(*answer);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->PID, 99);
  EXPECT_EQ(back->Workspace, "/home/me/platform");
  ASSERT_EQ(back->Services.size(), 2u);
  const ServiceStatus& mail = back->Services[0];
  EXPECT_EQ(mail.PID, 4242);
  EXPECT_EQ(mail.Port, 46001);
  EXPECT_EQ(mail.Ready, true);
  EXPECT_EQ(mail.StartedAt, ready.StartedAt);
  EXPECT_EQ(mail.UptimeMs, 1500);
  EXPECT_EQ(mail.Restarts, 2);
  EXPECT_EQ(mail.LastEnd, "exit status 1");
  EXPECT_EQ(mail.OutputBytes, 1ULL << 40);
  EXPECT_EQ(mail.DroppedBytes, 7u);
  const ServiceStatus& auth = back->Services[1];
  // What was never set comes back as nullopt, not as 0 or false, so "no port" stays apart from a
  // port number.
  EXPECT_EQ(auth.PID, std::nullopt);
  EXPECT_EQ(auth.Port, std::nullopt);
  EXPECT_EQ(auth.Ready, std::nullopt);
  EXPECT_EQ(auth.RestartInMs, 3900);
  // The fields that are none are there, as null.
  auto document = json::parse(line);
  ASSERT_TRUE(document);
  const json::Value& second = document->find("services")->asArray()[1];
  for (const char* field : {"pid", "port", "ready", "started_at", "uptime_ms", "last_end"})
    EXPECT_TRUE(second.find(field) && second.find(field)->isNull()) << field;
}

TEST(ControlProtocol, AnErrorAnswerCarriesItsText) {
  // The error answer makes the parse itself fail with the carried text as its message, quotes
  // included. A caller thus handles a refused request and an unreadable answer in the same way.
  auto answer = parseControlAnswer(encodeErrorAnswer("unknown service \"x\""));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "unknown service \"x\"");
  // An object with nothing but a version is refused too, as is text that is not JSON.
  EXPECT_FALSE(parseControlAnswer("{\"version\":1}"));
  EXPECT_FALSE(parseControlAnswer("garbage"));
}

TEST(ControlProtocol, ActionResultsReadBack) {
  std::vector<ActionResult> results = {{"ze-mail", "restarted", 12, std::nullopt},
                                       {"ze-auth", "failed", std::nullopt, "exec: \"ze-auth\": not found"}};
  auto answer = parseControlAnswer(encodeActionAnswer(results));
  ASSERT_TRUE(answer);
  auto back = readActionResults(*answer);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].PID, 12);
  EXPECT_EQ((*back)[1].Outcome, "failed");
  EXPECT_EQ((*back)[1].Error, results[1].Error);
}

}  // namespace
}  // namespace ze::supervisor

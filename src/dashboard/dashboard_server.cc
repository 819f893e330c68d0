/*
 * Serves the dashboard over HTTP and turns its API calls into control requests to localrun. create
 * makes the token, installs the guard and the routes, then binds the port; run accepts connections
 * on a second thread while the calling thread watches for a signal or the end of localrun. A
 * request meets the guard first, then its route, and the control routes use ask, which yields an
 * answer or has already written the error. Handlers hold references into State, so State must
 * outlive the serving thread; run joins that thread before it returns.
 */
#include "dashboard/dashboard_server.h"

#include "dashboard/access_guard.h"
#include "dashboard/log_tail.h"
#include "dashboard/page.h"
#include "json/writer.h"
#include "supervisor/control_client.h"

#include <httplib.h>
#include <poll.h>

#include <fmt/format.h>

#include <charconv>
#include <semaphore>
#include <thread>

namespace ze::dashboard {

namespace {

using namespace std::chrono_literals;

// How often the server asks whether localrun still runs, and how long it
// waits for that answer.
constexpr auto livenessInterval = 500ms;
constexpr auto statusPatience = 5s;
// A client that sends nothing for this long loses its connection.
constexpr time_t readTimeoutSeconds = 5;
constexpr size_t defaultLogLines = 200;
constexpr size_t maxLogLines = 2000;

constexpr std::string_view securityPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";
constexpr std::string_view jsonType = "application/json";

// httplib's pool takes every connection the accepting thread hands it and
// queues what its workers cannot take yet. This one makes the accepting
// thread wait for a free worker instead, holding the one connection it has
// just accepted meanwhile: with maxConnections - 1 workers, no more than
// maxConnections connections are ever open in this process.
constexpr size_t workers = maxConnections - 1;

class BoundedPool final : public httplib::TaskQueue {
 public:
  BoundedPool() : pool_(workers) {}
  void enqueue(std::function<void()> task) override {
    // Blocks the accepting thread. A task is a whole connection, not one request, so a kept-alive
    // connection holds its slot until it closes.
    free_.acquire();
    pool_.enqueue([this, task = std::move(task)] {
      task();
      // Given back only after the task ends; released earlier, connections could queue inside
      // pool_ and exceed the limit.
      free_.release();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  std::counting_semaphore<workers> free_{workers};
  httplib::ThreadPool pool_;
};

// Keeps a missing header apart from an empty one, which get_header_value alone would not; the
// guard treats a missing Origin differently from a wrong one.
std::optional<std::string> headerOf(const httplib::Request& request, const char* name) {
  if (!request.has_header(name)) return std::nullopt;
  return request.get_header_value(name);
}

std::optional<std::string> paramOf(const httplib::Request& request, const char* name) {
  if (!request.has_param(name)) return std::nullopt;
  return request.get_param_value(name);
}

void answerJSON(httplib::Response& response, int status, const json::Value& document) {
  response.status = status;
  // data() passes no length, which works because jsonType views a whole string literal and so ends
  // in a NUL.
  response.set_content(json::writeIndented(document) + "\n", jsonType.data());
}

void answerError(httplib::Response& response, int status, std::string_view message) {
  answerJSON(response, status, json::Value(json::Object{{"error", json::Value(message)}}));
}

// The localrun's answer to `request`, or the reason there is none written
// into `response`.
std::optional<json::Value> ask(const std::string& workspace, const supervisor::ControlRequest& request,
                               httplib::Response& response,
                               std::optional<std::chrono::milliseconds> patience = std::nullopt) {
  auto answer = supervisor::askLocalrun(workspace, request, patience);
  if (!answer) {
    answerError(response, 400, answer.error().message());
    return std::nullopt;
  }
  // The outer Result fails when the request went wrong; an empty optional inside a good Result
  // means there is no localrun to answer.
  if (!*answer) {
    answerError(response, 503, "localrun has ended");
    return std::nullopt;
  }
  return std::move(**answer);
}

// Only these three commands can be reached by a POST; any other word gives nullopt and becomes a
// 404.
std::optional<supervisor::ControlCommand> actionNamed(std::string_view name) {
  if (name == "restart") return supervisor::ControlCommand::restart;
  if (name == "stop") return supervisor::ControlCommand::stop;
  if (name == "start") return supervisor::ControlCommand::start;
  return std::nullopt;
}

size_t lineCount(const httplib::Request& request) {
  auto text = paramOf(request, "n");
  if (!text) return defaultLogLines;
  size_t n = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), n);
  // The whole value must be a number: "20x", "-1", an empty value or one too large for size_t
  // falls back to 200 lines, while 5000 parses and is cut to 2000.
  if (error != std::errc() || end != text->data() + text->size()) return defaultLogLines;
  return std::min(n, maxLogLines);
}

}  // namespace

// Options must be declared before Guard: members are initialized in declaration order, and Guard
// reads the host and port from Options, not from the moved-from parameter.
struct DashboardServer::State {
  State(DashboardOptions options, std::string token)
      : Options(std::move(options)), Guard(std::move(token), Options.Host, Options.Port) {}
  DashboardOptions Options;
  AccessGuard Guard;
  httplib::Server Server;
};

DashboardServer::DashboardServer(std::unique_ptr<State> state) : state_(std::move(state)) {}
DashboardServer::~DashboardServer() = default;

namespace {

void addGuard(DashboardServer::State& state) {
  state.Server.set_pre_routing_handler([&state](const httplib::Request& request, httplib::Response& response) {
    // The headers are set before the verdict, so a refused request carries them too.
    response.set_header("Content-Security-Policy", std::string(securityPolicy));
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Referrer-Policy", "no-referrer");
    response.set_header("Cache-Control", "no-store");
    Verdict verdict = state.Guard.check({.Method = request.method,
                                         .Host = request.get_header_value("Host"),
                                         .Origin = headerOf(request, "Origin"),
                                         .QueryToken = paramOf(request, "token"),
                                         .CookieHeader = headerOf(request, "Cookie"),
                                         .HeaderToken = headerOf(request, tokenHeaderName.data())});
    // Unhandled lets httplib go on to the routes; Handled below ends the request with the 403,
    // which does not say which test failed.
    if (verdict == Verdict::allowed) return httplib::Server::HandlerResponse::Unhandled;
    response.status = 403;
    response.set_content("Forbidden\n", "text/plain");
    return httplib::Server::HandlerResponse::Handled;
  });
}

void addRoutes(DashboardServer::State& state) {
  // Refers to the string inside State, not to a local copy, so the handlers that capture it stay
  // valid after this function returns. State lives on the heap and does not move when its
  // unique_ptr does.
  const std::string& workspace = state.Options.Workspace;
  state.Server.Get("/", [&state](const httplib::Request& request, httplib::Response& response) {
    // The cookie takes the guard's own token, not the query's text, so a request let in by its
    // cookie but with a stale ?token= still gets the right value.
    if (request.has_param("token"))
      response.set_header(
          "Set-Cookie", fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict", tokenCookieName, state.Guard.token()));
    response.set_content(std::string(dashboardPage()), "text/html; charset=utf-8");
  });
  state.Server.Get("/api/status", [&workspace](const httplib::Request&, httplib::Response& response) {
    auto answer =
        ask(workspace, {.Command = supervisor::ControlCommand::status, .Services = {}}, response, statusPatience);
    // ask has already filled in the response, so the handler only has to return.
    if (!answer) return;
    auto status = supervisor::readStatus(*answer);
    // localrun did answer here, but with something readStatus cannot read, hence 502 rather than
    // the codes ask uses.
    if (!status) return answerError(response, 502, status.error().message());
    answerJSON(response, 200, supervisor::statusValue(*status));
  });
  state.Server.Get(R"(/api/services/([^/]+)/logs)", [](const httplib::Request& request, httplib::Response& response) {
    // The pattern admits no slash, so the name is a single path segment.
    std::string name = request.matches[1];
    auto lines = recentLogLines(name, lineCount(request));
    if (!lines) return answerError(response, 404, lines.error().message());
    json::Array array(lines->begin(), lines->end());
    answerJSON(response, 200, json::Value(json::Object{{"name", json::Value(name)}, {"lines", json::Value(array)}}));
  });
  state.Server.Post(R"(/api/services/([^/]+)/([a-z]+))",
                    [&workspace](const httplib::Request& request, httplib::Response& response) {
                      auto command = actionNamed(request.matches[2].str());
                      if (!command) return answerError(response, 404, "no such action");
                      // No patience is passed, unlike for status, so statusPatience does not cut
                      // short the wait for a stop or restart.
                      auto answer = ask(workspace, {.Command = *command, .Services = {request.matches[1]}}, response);
                      if (answer) answerJSON(response, 200, *answer);
                    });
}

// Whether the workspace's localrun still answers; one that answers with an
// error, or late, still runs.
bool localrunRuns(const std::string& workspace) {
  auto answer = supervisor::askLocalrun(workspace, {.Command = supervisor::ControlCommand::status, .Services = {}},
                                        statusPatience);
  // A failed Result counts as running; only a good Result holding no value means that localrun has
  // ended.
  return !answer || answer->has_value();
}

}  // namespace

// Everything is set on the server before the port is bound, so no connection can be served without
// the guard. If the token or the bind fails, State is destroyed and no server is returned.
Result<std::unique_ptr<DashboardServer>> DashboardServer::create(const DashboardOptions& options) {
  ZE_TRY_ASSIGN(std::string token, newToken());
  auto state = std::make_unique<State>(options, std::move(token));
  httplib::Server& server = state->Server;
  // httplib calls this when it starts listening and takes ownership of the pool it returns.
  server.new_task_queue = [] { return new BoundedPool(); };
  server.set_payload_max_length(maxBodySize);
  server.set_read_timeout(readTimeoutSeconds, 0);
  server.set_write_timeout(readTimeoutSeconds, 0);
  server.set_keep_alive_timeout(readTimeoutSeconds);
  addGuard(*state);
  addRoutes(*state);
  // Bound here rather than in run, so that a port already in use is reported before any thread
  // starts.
  if (!server.bind_to_port(options.Host, options.Port))
    return fail(fmt::format("cannot listen on {}:{}: {}", options.Host, options.Port, errnoText(errno)));
  return std::unique_ptr<DashboardServer>(new DashboardServer(std::move(state)));
}

// Wildcard addresses are replaced by loopback ones because the guard does not accept a wildcard as
// Host: "::" becomes "::1" and then "[::1]", which is in its list. The result holds the token, so
// whoever sees the URL can use the dashboard.
std::string DashboardServer::url() const {
  std::string host = state_->Options.Host;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("http://{}:{}/?token={}", host, state_->Options.Port, state_->Guard.token());
}

// The signal descriptor is only polled, never read, so the pending signal stays there for the
// caller.
Status DashboardServer::run(int signalFd) {
  std::thread serving([this] { state_->Server.listen_after_bind(); });
  for (;;) {
    pollfd pending{.fd = signalFd, .events = POLLIN, .revents = 0};
    int ready = ::poll(&pending, 1, static_cast<int>(livenessInterval.count()));
    if (ready > 0) break;
    // Reached on a timeout and also when poll fails, for example when interrupted. The question
    // may take up to statusPatience, and a signal that comes meanwhile is noticed at the next
    // poll.
    if (!localrunRuns(state_->Options.Workspace)) break;
  }
  // stop must come before join, since listen_after_bind returns only once the server is stopped.
  state_->Server.stop();
  serving.join();
  return {};
}

}  // namespace ze::dashboard

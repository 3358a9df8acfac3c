/*
 * Drives StompOverWebSocketClient over loopback against a scripted backend living in the test's
 * own process, covering handshake, dispatch, back pressure, interrupts and TLS. A test typically
 * starts the backend, queues the frames it should push and how the link should end, then passes
 * run() a coroutine that connects and waits for the listener. Requests come back through the
 * handler given to the client or through a Recorder, so local vectors show what was dispatched and
 * in which order. The remaining evidence is the backend's record of received frames and the
 * captured log, read after run() returns. Client settings such as limits and timeouts are made
 * before connecting.
 */
#include "common/http_client.hpp"
#include "link/stomp_client.hpp"
#include "link_fixture.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <vector>

namespace asio = boost::asio;
using namespace std::string_literals;
using korvane::devbackend::ConnectReply;
using korvane::link::Json;
using korvane::link::StompOverWebSocketClient;

namespace {

// Longer than the eight characters that log lines may show ("agent-ke..."), so a masked key and a
// leaked one can be told apart by searching for the full text.
const std::string kKey = "agent-key-0123456789abcdef";

// Adds one rule to the tests built on it: the full key must not stand in the captured log,
// whatever the test was about.
class StompClientTest : public korvane::testing::LinkFixture {
 protected:
  void TearDown() override {
    // Whatever a test did, the full key never reached a log line.
    EXPECT_EQ(all_logs().find(kKey), std::string::npos) << all_logs();
    // Comes after the check. The base stops the backend and detaches the handler, so lines logged
    // from here on are not examined.
    LinkFixture::TearDown();
  }
};

// Records what reaches the application, in order.
struct Recorder : korvane::link::DesktopAppRef {
  // One entry per call, "case:" plus the message's id; a message without an id leaves a bare
  // "case:".
  std::vector<std::string> events;
  asio::awaitable<void> handle_test_case_execution_request(const Json& message) override {
    events.push_back("case:" + message.value("id", std::string()));
    co_return;
  }
};

// Walks one link from CONNECT to DISCONNECT, then compares what the backend received with what the
// log shows: the same key is complete on the wire and masked in the log.
TEST_F(StompClientTest, AcceptedKeySubscribesAndDisconnectAnnouncesDeparture) {
  auto& server = start_backend({.api_keys = {kKey}});
  run([&](asio::io_context& loop) -> asio::awaitable<void> {
    StompOverWebSocketClient client(loop.get_executor(), server.ws_url(), kKey);
    // Checks inside these coroutines are EXPECT_*: ASSERT_* expands to a plain return, which a
    // coroutine does not allow.
    EXPECT_TRUE(co_await client.connect_and_listen());
    EXPECT_TRUE(client.is_connected());
    // This blocks the thread that runs the event loop, so it can only succeed if SUBSCRIBE needs
    // no further work on the loop once connect_and_listen has returned.
    EXPECT_TRUE(server.wait_for_subscription(std::chrono::seconds(10)));

    co_await client.send_message_to_java(Json("{\"a\": \"ç\"}"));
    co_await client.disconnect();
    EXPECT_FALSE(client.is_connected());
    co_await client.wait_for_listener();
  });
  // The client may finish before the backend has seen the end of the link. Waiting for the close
  // first means the frames read below are complete.
  ASSERT_TRUE(backend->wait_until([](const auto& b) { return b.links_closed() == 1; }, std::chrono::seconds(10)));

  const auto connect = backend->frames("CONNECT");
  ASSERT_EQ(connect.size(), 1u);
  EXPECT_EQ(connect[0].header("apikey"), kKey);
  EXPECT_EQ(connect[0].header("accept-version"), "1.2,1.1");
  const auto subscribe = backend->frames("SUBSCRIBE");
  ASSERT_EQ(subscribe.size(), 1u);
  EXPECT_EQ(subscribe[0].header("destination"), "/topic/message/" + kKey);
  EXPECT_EQ(subscribe[0].header("id"), "sub-1");
  EXPECT_EQ(backend->sent_bodies("/ws/hello"), std::vector<std::string>{R"("{\"a\": \"\u00e7\"}")"});
  // Bodies are compared as text, so key order and the spaces after colons and commas matter too.
  EXPECT_EQ(backend->sent_bodies("/ws/agent-disconnect"),
            std::vector<std::string>{
                R"({"apiKey": ")" + kKey + R"(", "message": "Desktop agent disconnecting", "status": "offline"})"});
  const auto disconnect = backend->frames("DISCONNECT");
  ASSERT_EQ(disconnect.size(), 1u);
  EXPECT_EQ(disconnect[0].header("receipt"), "receipt-123");

  // The six dots in the SUBSCRIBE line are no slip: three belong to the masked key and three to
  // the message itself.
  for (const char* line : {"Connecting to WebSocket at ws://127.0.0.1:", "🔍 Debug: API Key: agent-ke...",
                           "🔍 Debug: Headers: {'apikey': 'agent-ke...'}", "✅ Raw WebSocket connection established.",
                           "apikey:agent-ke...", "✅ STOMP Handshake Successful!",
                           "🔍 Debug: Sending SUBSCRIBE frame for /topic/message/agent-ke......",
                           "Subscribed to /topic/message/agent-ke...", "Sent message to /ws/hello", "Disconnecting...",
                           "✅ Sent disconnect notification to Java backend", "✅ Disconnected from WebSocket"}) {
    EXPECT_TRUE(logged(line)) << line << "\n" << all_logs();
  }
}

// Runs one failing handshake per row. An answer that arrives but is not accepted is reported as a
// failed STOMP handshake with the answer quoted; a link that ends before an answer is reported as
// a read failure.
TEST_F(StompClientTest, HandshakeFailuresReturnFalseAndSayWhy) {
  struct Case {
    const char* name;
    ConnectReply reply;
    // Becomes the backend's api_keys. Only the first row fills it, with a key other than kKey, so
    // there the refusal comes from the key while the configured reply stays the normal one.
    std::vector<std::string> keys;
    const char* expected_log;
  };
  // An answer that names CONNECTED can still be refused: with CR LF line ends, or when it comes as
  // a binary message, which the log shows in the b'...' form.
  const std::vector<Case> cases = {
      {"refused key", ConnectReply::connected, {"another-key"}, "❌ STOMP Handshake Failed. Server response: ERROR"},
      {"CR LF CONNECTED", ConnectReply::connected_crlf, {}, "❌ STOMP Handshake Failed. Server response: CONNECTED"},
      {"garbage", ConnectReply::garbage, {}, "❌ STOMP Handshake Failed. Server response: "},
      {"binary CONNECTED", ConnectReply::binary, {}, "❌ STOMP Handshake Failed. Server response: b'CONNECTED"},
      {"close instead of answer", ConnectReply::close_normal, {}, "❌ Connection failed: read: "},
      {"dropped connection", ConnectReply::drop, {}, "❌ Connection failed: read: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh handler per row, since the expected texts overlap: the "garbage" text is a prefix of
    // the three others that report a failed handshake, so an older line could satisfy it.
    logs = std::make_shared<korvane::logging::MemoryHandler>();
    korvane::logging::get_logger().set_handlers({logs});
    auto& server = start_backend({.api_keys = c.keys});
    // Has to precede the connection attempt, because it decides how that attempt's CONNECT is
    // answered.
    server.set_connect_reply(c.reply);
    run([&](asio::io_context& loop) -> asio::awaitable<void> {
      StompOverWebSocketClient client(loop.get_executor(), server.http_base_url() + "/ws-message/websocket", kKey);
      EXPECT_FALSE(co_await client.connect_and_listen());
      EXPECT_FALSE(client.is_connected());
      EXPECT_FALSE(client.has_listener());
      co_await client.disconnect();  // safe after a failed attempt
    });
    EXPECT_TRUE(logged(c.expected_log)) << all_logs();
    EXPECT_FALSE(backend->subscribed());
    // TearDown stops the last row's backend once more, so stop() must tolerate being called twice.
    backend->stop();
  }
}

// Each address fails one step further along: "None/..." has no scheme and cannot be parsed, a name
// under the reserved .invalid domain does not resolve, and port 1 on loopback refuses the
// connection. The word after "Connection failed:" tells which step it was.
TEST_F(StompClientTest, UnreachableOrInvalidUrlNamesThePhase) {
  run([&](asio::io_context& loop) -> asio::awaitable<void> {
    StompOverWebSocketClient refused(loop.get_executor(), "ws://127.0.0.1:1/ws-message/websocket", kKey);
    EXPECT_FALSE(co_await refused.connect_and_listen());
    StompOverWebSocketClient invalid(loop.get_executor(), "None/ws-message/websocket", kKey);
    EXPECT_FALSE(co_await invalid.connect_and_listen());
    StompOverWebSocketClient unresolvable(loop.get_executor(), "ws://no-such-host.invalid/x", kKey);
    EXPECT_FALSE(co_await unresolvable.connect_and_listen());
  });
  EXPECT_TRUE(logged("❌ Connection failed: connect: ")) << all_logs();
  EXPECT_TRUE(logged("❌ Connection failed: url: ")) << all_logs();
  EXPECT_TRUE(logged("❌ Connection failed: resolve: ")) << all_logs();
}

// Queues unusable input ahead of two good requests and a normal close. That both requests still
// reach their handlers proves that nothing before them ended the link.
TEST_F(StompClientTest, BadInputIsLoggedAndTheLinkStaysUp) {
  auto& server = start_backend();
  Recorder app;
  std::vector<std::string> suites;
  // The s suffix matters: STOMP ends a frame with a NUL, and a plain literal would be cut off at
  // that NUL when converted to a string.
  server.push_raw_text("ERROR\nmessage:Invalid destination\n\n'/topic/message/" + kKey + "' is not allowed\0"s);
  // A complete request, but in a binary message. It has no id, so if it were dispatched, suites
  // would gain an empty entry.
  server.push_binary("MESSAGE\n\n{\"type\": \"test_execution_request\"}\0"s);
  server.push_raw_text("\n");  // a heart-beat
  server.push_raw_text("MESSAGE\r\ndestination:x\r\n\r\n{}\0"s);
  server.push_message_text("{not json");
  server.push_message_text("[1, 2]");
  server.push_message_text(std::string(4096, 'x'));  // over the limit set below
  // Valid JSON of an unknown type: it is logged as received, yet reaches neither handler.
  server.push_message({{"type", "something_else"}});
  server.push_message({{"type", "test_execution_request"}, {"id", "s1"}});
  server.push_message({{"type", "test_case_execution_request"}, {"id", "c1"}});
  server.close_link(true);

  run([&](asio::io_context& loop) -> asio::awaitable<void> {
    // Suite requests go to this callback, while single-case requests go to the app set below.
    StompOverWebSocketClient client(loop.get_executor(), server.ws_url(), kKey,
                                    [&](const Json& m) -> asio::awaitable<void> {
                                      suites.push_back(m.value("id", std::string()));
                                      co_return;
                                    });
    client.set_desktop_app(&app);
    client.set_max_message_size(1024);
    EXPECT_TRUE(co_await client.connect_and_listen());
    co_await client.wait_for_listener();
    EXPECT_FALSE(client.is_connected());
    co_await client.disconnect();  // after the backend closed: only the socket is closed
  });
  EXPECT_EQ(suites, std::vector<std::string>{"s1"});
  EXPECT_EQ(app.events, std::vector<std::string>{"case:c1"});
  EXPECT_EQ(count_logs("Received from Java backend: "), 4) << all_logs();
  EXPECT_TRUE(logged("Received from Java backend: {'type': 'something_else'}"));
  EXPECT_EQ(count_logs("Error processing message: "), 3) << all_logs();
  EXPECT_FALSE(logged("Connection closed by the server."));
  EXPECT_FALSE(logged("Disconnecting..."));
  // An ERROR frame is logged with its message and body, the key masked.
  EXPECT_TRUE(logged("ERROR - ❌ ERROR frame from the server: message: Invalid destination, body: "
                     "'/topic/message/agent-ke...' is not allowed"))
      << all_logs();
  EXPECT_TRUE(backend->sent_bodies("/ws/agent-disconnect").empty());
  EXPECT_TRUE(backend->frames("DISCONNECT").empty());
}

// A body nested 100,000 deep is refused before anything recurses over it.
TEST_F(StompClientTest, DeeplyNestedMessageIsRefusedAndTheLinkStaysUp) {
  auto& server = start_backend();
  std::vector<std::string> suites;
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  server.push_message_text(deep);
  // Type and id are valid and come before the deep value, so "deep" would show up in suites if the
  // request were dispatched in spite of its nesting.
  server.push_message_text(R"({"type": "test_execution_request", "id": "deep", "x": )" + deep + "}");
  server.push_message({{"type", "test_execution_request"}, {"id", "after"}});
  server.close_link(true);

  run([&](asio::io_context& loop) -> asio::awaitable<void> {
    StompOverWebSocketClient client(loop.get_executor(), server.ws_url(), kKey,
                                    [&](const Json& m) -> asio::awaitable<void> {
                                      suites.push_back(m.value("id", std::string()));
                                      co_return;
                                    });
    EXPECT_TRUE(co_await client.connect_and_listen());
    co_await client.wait_for_listener();
    co_await client.disconnect();
  });
  EXPECT_EQ(suites, std::vector<std::string>{"after"});
  EXPECT_EQ(count_logs("Error processing message: the request message nests deeper than 1000 levels"), 2)
      << all_logs().substr(0, 2000);
}

// The counterpart of the quiet endings: close_link(false) must leave a warning. No app is set on
// this client, so the case request has no receiver and must end in a log line instead of a call.
TEST_F(StompClientTest, AbnormalCloseWarnsAndMissingAppReferenceIsReported) {
  auto& server = start_backend();
  server.push_message({{"type", "test_case_execution_request"}});
  server.close_link(false);
  run([&](asio::io_context& loop) -> asio::awaitable<void> {
    StompOverWebSocketClient client(loop.get_executor(), server.ws_url(), kKey);
    EXPECT_TRUE(co_await client.connect_and_listen());
    co_await client.wait_for_listener();
    EXPECT_FALSE(client.is_connected());
    co_await client.send_message_to_java(Json::object());  // dropped: no longer connected
  });
  EXPECT_TRUE(logged("WARNING - Desktop app reference not set for test case execution")) << all_logs();
  EXPECT_TRUE(logged("WARNING - Connection closed by the server.")) << all_logs();
  EXPECT_FALSE(logged("Sent message to"));
}

// A server that drops its socket right after its close frame (as some STOMP
// servers do) ends the link quietly: the close code received decides, not
// the failure of the agent's answering close.
TEST_F(StompClientTest, ANormalCloseFollowedByADroppedSocketEndsQuietly) {
  auto& server = start_backend();
  // The drop races with the client's answering close, so the sequence is repeated. The log is kept
  // across the rounds, hence five received messages at the end.
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    server.push_message({{"type", "something_else"}});
    server.close_link_then_drop();
    run([&](asio::io_context& loop) -> asio::awaitable<void> {
      StompOverWebSocketClient client(loop.get_executor(), server.ws_url(), kKey);
      EXPECT_TRUE(co_await client.connect_and_listen());
      co_await client.wait_for_listener();
      EXPECT_FALSE(client.is_connected());
      co_await client.disconnect();
    });
  }
  EXPECT_EQ(count_logs("Received from Java backend: "), 5) << all_logs();
  EXPECT_FALSE(logged("Connection closed by the server.")) << all_logs();
}

// Both requests are queued before the client connects, and the handler suspends for 200 ms. If
// dispatch overlapped, "start 2" would appear before "end 1".
TEST_F(StompClientTest, OneMessageAtATime) {
  auto& server = start_backend();
  std::vector<std::string> order;
  server.push_message({{"type", "test_execution_request"}, {"id", "1"}});
  server.push_message({{"type", "test_execution_request"}, {"id", "2"}});
  server.close_link(true);
  run([&](asio::io_context& loop) -> asio::awaitable<void> {
    StompOverWebSocketClient client(loop.get_executor(), server.ws_url(), kKey,
                                    [&](const Json& m) -> asio::awaitable<void> {
                                      order.push_back("start " + m.value("id", std::string()));
                                      co_await sleep_for(std::chrono::milliseconds(200));
                                      order.push_back("end " + m.value("id", std::string()));
                                    });
    EXPECT_TRUE(co_await client.connect_and_listen());
    co_await client.wait_for_listener();
  });
  EXPECT_EQ(order, (std::vector<std::string>{"start 1", "end 1", "start 2", "end 2"}));
}

// A peer that enforces pongs (here: ping after 0.2 s of silence, drop after
// 0.4 s) keeps the link through a handler that runs far longer, and the
// messages behind it are still handled one at a time, in order.
TEST_F(StompClientTest, PingsAreAnsweredWhileAHandlerRuns) {
  auto& server = start_backend();
  server.set_link_keepalive(std::chrono::milliseconds(400));
  std::vector<std::string> order;
  server.push_message({{"type", "test_execution_request"}, {"id", "long"}});
  run([&](asio::io_context& loop) -> asio::awaitable<void> {
    StompOverWebSocketClient client(loop.get_executor(), server.ws_url(), kKey,
                                    [&](const Json& m) -> asio::awaitable<void> {
                                      const std::string id = m.value("id", std::string());
                                      order.push_back("start " + id);
                                      if (id == "long") {
                                        // Five times the backend's 400 ms limit, so a client that
                                        // answered pings only between messages would lose the link
                                        // here.
                                        co_await sleep_for(std::chrono::milliseconds(2000));
                                        // Pushed from inside the running handler, so they arrive
                                        // while "long" is still busy. The 300 ms after the close
                                        // leave time for them to be read ahead, and they must
                                        // still wait their turn.
                                        server.push_message({{"type", "test_execution_request"}, {"id", "next"}});
                                        server.push_message({{"type", "test_execution_request"}, {"id", "last"}});
                                        server.close_link(true);
                                        co_await sleep_for(std::chrono::milliseconds(300));
                                      }
                                      order.push_back("end " + id);
                                    });
    EXPECT_TRUE(co_await client.connect_and_listen());
    co_await client.wait_for_listener();
  });
  // Checked apart from the order, since it shows directly that the backend did not give up on the
  // link for want of a pong.
  EXPECT_EQ(server.links_timed_out(), 0);
  EXPECT_EQ(order, (std::vector<std::string>{"start long", "end long", "start next", "end next", "start last",
                                             "end last"}));
  EXPECT_FALSE(logged("Connection closed by the server.")) << all_logs();
}

// A backend that goes silent without closing ends the listener after the
// idle time, with its own line; one that answers the pings keeps the link.
TEST_F(StompClientTest, ASilentBackendEndsTheListenerAfterTheIdleTime) {
  auto& server = start_backend();
  run([&](asio::io_context& loop) -> asio::awaitable<void> {
    StompOverWebSocketClient client(loop.get_executor(), server.ws_url(), kKey);
    client.set_idle_timeout(std::chrono::milliseconds(400));
    EXPECT_TRUE(co_await client.connect_and_listen());
    while (server.pings_received() < 4) co_await sleep_for(std::chrono::milliseconds(50));
    // No message is pushed in this test, so after the handshake the link has only pongs to live
    // on. At least four pings have gone out by now.
    EXPECT_TRUE(client.is_connected());
    // The socket stays open but nothing comes any more, so only the idle time can end the
    // listener.
    server.silence_link();
    co_await client.wait_for_listener();
    EXPECT_FALSE(client.is_connected());
    co_await client.disconnect();
  });
  EXPECT_TRUE(logged("WARNING - Connection lost: nothing came from the server for 0.4 seconds, not even an answer "
                     "to a ping."))
      << all_logs();
  EXPECT_FALSE(logged("Connection closed by the server."));
  // The link is already gone when disconnect() is called, so it must not announce a departure.
  EXPECT_FALSE(logged("Disconnecting..."));
}

// What the backend pushes while a long run holds the listener waits in the
// sockets' buffers, not in the agent's memory: past the inbox limit reading
// pauses and TCP holds the backend back. After the run every message is
// handled, in order, and the link ends as the backend closes it.
TEST_F(StompClientTest, AFullInboxPausesReadingAndTcpHoldsTheBackendBack) {
  // The first request's handler holds the listener while the backend tries to write 64 MiB more;
  // the test samples how much the client holds and how far the backend gets.
  auto& server = start_backend();
  constexpr int kFollowing = 64;  // 64 MiB: more than loopback's socket buffers hold
  // 4 MiB, or four of the following messages, against the 64 that are waiting.
  constexpr std::size_t kLimit = 4u << 20;
  const std::string filler(1u << 20, 'x');
  // SetUp puts the level back to INFO for the next test.
  korvane::logging::get_logger().set_level(korvane::logging::Level::WARNING);  // no 64 lines of 1 MiB
  server.push_message({{"type", "test_execution_request"}, {"id", "0"}});
  for (int i = 1; i <= kFollowing; ++i) {
    server.push_message({{"type", "test_execution_request"}, {"id", std::to_string(i)}, {"filler", filler}});
  }
  server.close_link(true);

  std::vector<std::string> order;
  std::size_t most_held = 0;
  int written_during_run = 0;
  run([&](asio::io_context& loop) -> asio::awaitable<void> {
    // The handler is created before the client it asks about, so it goes through this pointer,
    // which is set before connecting and thus before the first call.
    StompOverWebSocketClient* self = nullptr;
    StompOverWebSocketClient client(
        loop.get_executor(), server.ws_url(), kKey, [&](const Json& m) -> asio::awaitable<void> {
          order.push_back(m.value("id", std::string()));
          // Only request "0" holds the listener; the later ones are just recorded.
          if (order.size() > 1) co_return;
          // The first run lasts until the backend has written everything or
          // has been held back for a while.
          int unchanged = 0;
          // Ends at 66 written messages, one more than the 65 requests, or after 20 polls in a row
          // without progress, about one second. Counts of 12, 12, 13 give unchanged = 0, 1, 0;
          // starting last at -1 keeps the first poll from counting as a standstill.
          for (int last = -1; unchanged < 20 && server.messages_written() < kFollowing + 2;) {
            // Suspending instead of blocking lets the client go on reading on this same loop,
            // without which the inbox could not fill.
            co_await sleep_for(std::chrono::milliseconds(50));
            most_held = std::max(most_held, self->inbox_bytes());
            const int now = server.messages_written();
            unchanged = now == last ? unchanged + 1 : 0;
            last = now;
          }
          written_during_run = server.messages_written();
        });
    self = &client;
    client.set_inbox_limit(kLimit);
    EXPECT_TRUE(co_await client.connect_and_listen());
    co_await client.wait_for_listener();
  });
  // The limit may be passed by the one message that crosses it: 4 MiB plus 1 MiB of filler, and
  // 1024 bytes for the JSON around it.
  EXPECT_LE(most_held, kLimit + filler.size() + 1024);
  EXPECT_LT(written_during_run, kFollowing + 2) << "the backend was never held back";
  // Fatal on purpose, because the loop below indexes order up to kFollowing.
  ASSERT_EQ(order.size(), kFollowing + 1u);
  for (int i = 0; i <= kFollowing; ++i) EXPECT_EQ(order[i], std::to_string(i));
  EXPECT_FALSE(logged("Connection closed by the server.")) << all_logs().substr(0, 2000);
  EXPECT_FALSE(logged("Connection lost"));
}

// Requests already read into the inbox when a stop ends the listener are not
// run; each is named in the log by what identifies it, not its steps.
TEST_F(StompClientTest, RequestsReadAheadAndLeftByAStopAreLogged) {
  auto& server = start_backend();
  const Json left_case = {{"type", "test_case_execution_request"}, {"testCase", {{"id", 5}, {"steps", "secret"}}}};
  const Json left_suite = {{"type", "test_execution_request"}, {"schedulerId", 3}, {"projectId", 4}};
  server.push_message({{"type", "test_execution_request"}, {"id", "run"}});
  server.push_message(left_case);
  server.push_message(left_suite);
  // The handler below takes an inbox of this size as the sign that both requests have been read
  // ahead.
  const std::size_t left_bytes = left_case.dump().size() + left_suite.dump().size();
  int handled = 0;
  run([&](asio::io_context& loop) -> asio::awaitable<void> {
    StompOverWebSocketClient* self = nullptr;
    StompOverWebSocketClient client(loop.get_executor(), server.ws_url(), kKey,
                                    [&](const Json&) -> asio::awaitable<void> {
                                      ++handled;
                                      // Waits at most 600 times 50 ms, or 30 s, which stays within
                                      // the 60 s that run() allows.
                                      for (int i = 0; i < 600 && self->inbox_bytes() < left_bytes; ++i) {
                                        co_await sleep_for(std::chrono::milliseconds(50));
                                      }
                                      self->stop_listener();  // Ctrl+C during the run
                                    });
    self = &client;
    EXPECT_TRUE(co_await client.connect_and_listen());
    co_await client.wait_for_listener();
    co_await client.disconnect();
  });
  EXPECT_EQ(handled, 1);
  EXPECT_TRUE(logged("WARNING - 2 request(s) received from the server were not handled: the agent is stopping."))
      << all_logs();
  EXPECT_TRUE(logged("WARNING - Request not handled: type 'test_case_execution_request', testCase id 5"));
  EXPECT_TRUE(logged("WARNING - Request not handled: type 'test_execution_request', schedulerId 3, projectId 4"));
  EXPECT_FALSE(logged("secret")) << "the steps of a request that did not run stay out of the log";
}

// Covers the two waits an interrupt has to break: for the answer to CONNECT, and for the listener.
// Neither may be logged as a failure or as a close by the server.
TEST_F(StompClientTest, InterruptsEndTheWaitsWithoutHanging) {
  auto& server = start_backend();
  // Without an answer to CONNECT, connect_and_listen stays pending until the timer below aborts
  // it.
  server.set_connect_reply(ConnectReply::never);
  run([&](asio::io_context& loop) -> asio::awaitable<void> {
    StompOverWebSocketClient client(loop.get_executor(), server.ws_url(), kKey);
    asio::steady_timer interrupt(loop, std::chrono::milliseconds(300));
    interrupt.async_wait([&](auto) { client.abort_connect(); });
    EXPECT_FALSE(co_await client.connect_and_listen());
    co_await client.disconnect();
  });
  EXPECT_FALSE(logged("❌ Connection failed")) << all_logs();
  backend->stop();

  // start_backend replaces the fixture's backend and destroys the old one, so the reference server
  // must not be used from here on.
  auto& second = start_backend();
  run([&](asio::io_context& loop) -> asio::awaitable<void> {
    StompOverWebSocketClient client(loop.get_executor(), second.ws_url(), kKey);
    EXPECT_TRUE(co_await client.connect_and_listen());
    // Stops the listener right after the connection, with no message received; wait_for_listener
    // must still return.
    client.stop_listener();
    co_await client.wait_for_listener();
    EXPECT_FALSE(client.is_connected());
    co_await client.disconnect();
  });
  EXPECT_FALSE(logged("Connection closed by the server.")) << all_logs();
  EXPECT_FALSE(logged("Disconnecting..."));
}

}  // namespace

namespace {

// A self-signed certificate for 127.0.0.1, made with the openssl tool.
bool make_certificate(const std::filesystem::path& dir) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1"
                          " -addext subjectAltName=IP:127.0.0.1 -keyout '" + (dir / "key.pem").string() +
                          "' -out '" + (dir / "cert.pem").string() + "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Tries the same backend twice, first with its certificate unknown and then with it named in
// SSL_CERT_FILE, each time through both the link and the HTTP client. The order matters, as the
// first half needs the variable not to point at this certificate.
TEST_F(StompClientTest, SecureLinkVerifiesTheServerCertificate) {
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "openssl tool not installed";
  // The process id keeps test processes running side by side out of each other's key files.
  const auto dir = std::filesystem::temp_directory_path() / ("korvane-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(make_certificate(dir));
  auto& server = start_backend({.tls_cert = dir / "cert.pem", .tls_key = dir / "key.pem"});
  ASSERT_TRUE(server.ws_url().starts_with("wss://"));

  // Not trusted: the handshake is refused.
  run([&](asio::io_context& loop) -> asio::awaitable<void> {
    StompOverWebSocketClient client(loop.get_executor(), server.ws_url(), kKey);
    EXPECT_FALSE(co_await client.connect_and_listen());
  });
  EXPECT_TRUE(logged("❌ Connection failed: tls handshake: ")) << all_logs();
  EXPECT_THROW(korvane::http::get(server.http_base_url() + "/"), korvane::http::HttpError) << "nor do the records";

  // Trusted through SSL_CERT_FILE: connected over TLS, https:// becomes wss://.
  // The records' HTTP client trusts the same roots as the link.
  ::setenv("SSL_CERT_FILE", (dir / "cert.pem").c_str(), 1);
  run([&](asio::io_context& loop) -> asio::awaitable<void> {
    StompOverWebSocketClient client(loop.get_executor(), server.http_base_url() + "/ws-message/websocket", kKey);
    EXPECT_TRUE(co_await client.connect_and_listen());
    co_await client.disconnect();
  });
  // An exception escaping here would skip the lines below and leave SSL_CERT_FILE set for later
  // tests in this process, so it is turned into a recorded failure.
  try {
    EXPECT_EQ(korvane::http::get(server.http_base_url() + "/").status, 200);
  } catch (const korvane::http::HttpError& e) {
    ADD_FAILURE() << "the records' client refused the root the link trusts: " << e.what();
  }
  ::unsetenv("SSL_CERT_FILE");
  // One, not two: the refused attempt ended in the TLS handshake, before a STOMP frame could be
  // sent.
  EXPECT_EQ(backend->frames("SUBSCRIBE").size(), 1u);
  std::filesystem::remove_all(dir);
}

}  // namespace

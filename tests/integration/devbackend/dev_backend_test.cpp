// The reference backend over real sockets: a raw WebSocket client speaking
// STOMP the way the agent does, libcurl for the HTTP side, and the program
// itself as a child process.

#include "common/http_client.hpp"
#include "devbackend/dev_backend.hpp"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using namespace korvane;
using devbackend::ConnectReply;
using devbackend::DevBackend;
using devbackend::Fault;
using devbackend::ModelMode;
using devbackend::ServedFile;
using devbackend::Options;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Shared by the link tests and the program tests. Where the backend writes it out it keeps only
// the first eight characters, "01234567...", so tests look for that short form and check that the
// whole key is absent.
const std::string kKey = "0123456789abcdef-agent-key";

std::string connect_frame(const std::string& key) {
  // The closing NUL has to be added as a one-character string: a "\0" literal is taken as a C
  // string and would append nothing.
  return "CONNECT\naccept-version:1.2,1.1\nheart-beat:10000,10000\napikey:" + key + "\n\n" + std::string(1, '\0');
}
std::string subscribe_frame(const std::string& key) {
  return "SUBSCRIBE\nid:sub-1\ndestination:/topic/message/" + key + "\n\n" + std::string(1, '\0');
}
std::string send_frame(const std::string& destination, const std::string& body) {
  // content-length counts the bytes of the body alone, without the NUL that ends the frame. A body
  // of "{}" gives content-length:2 followed by three more bytes after the blank line.
  return "SEND\ndestination:" + destination + "\ncontent-type:application/json\ncontent-length:" +
         std::to_string(body.size()) + "\n\n" + body + std::string(1, '\0');
}

// A WebSocket client with bounded reads, so a misbehaving server fails the
// test instead of hanging it.
struct WsClient {
  // A timeout also leaves an error in ec, because the pending read is cancelled. Tests that care
  // about the difference between a dead link and a silent one must look at timed_out as well.
  struct Read {
    beast::error_code ec;
    bool timed_out = false;
    bool text = true;
    std::string data;
  };

  // Declared before ws because the stream is built on it, and destroyed after it for the same
  // reason.
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};

  // Connects and upgrades in blocking calls, which throw on failure, so a constructed client is a
  // WebSocket link that has not yet sent any STOMP frame.
  explicit WsClient(unsigned short port) {
    beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws-message/websocket");
  }
  void send(const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
  // Starts one asynchronous read and runs the io_context for at most the timeout. When time runs
  // out the socket is closed, so a client that has timed out once can't be used for further reads
  // or sends.
  Read read(std::chrono::milliseconds timeout = 10s) {
    Read r;
    beast::flat_buffer buffer;
    bool done = false;
    ws.async_read(buffer, [&](beast::error_code ec, std::size_t) {
      r.ec = ec;
      done = true;
    });
    // An io_context that ran out of work stays stopped, and run_for would return at once. The
    // restart makes the second and later reads on the same client work.
    ioc.restart();
    ioc.run_for(timeout);
    if (!done) {
      r.timed_out = true;
      // The handler holds references to r, done and the buffer, all local to this call. Closing
      // the socket cancels the read, and the second run lets the handler finish before those
      // locals go away.
      beast::get_lowest_layer(ws).socket().close();
      ioc.restart();
      ioc.run();
    }
    r.text = ws.got_text();
    r.data = beast::buffers_to_string(buffer.data());
    return r;
  }
  // CONNECT, CONNECTED, SUBSCRIBE.
  void handshake(const std::string& key = kKey) {
    // The reply must be read before SUBSCRIBE goes out, which also takes CONNECTED off the stream,
    // so the next read() in a test returns the first pushed message.
    send(connect_frame(key));
    Read r = read();
    // A failed ASSERT leaves only this function, not the calling test. The test then goes on
    // without a subscription and fails at its own wait.
    ASSERT_FALSE(r.ec) << r.ec.message();
    // rfind with position 0 can match only at the very start, so comparing the result with 0 is a
    // "starts with" check. The tests below use the same form.
    ASSERT_EQ(r.data.rfind("CONNECTED\n", 0), 0u) << r.data;
    send(subscribe_frame(key));
  }
};

// Reads in binary mode so the bytes stay as written. A file that can't be opened comes back as an
// empty string, which Json::parse then rejects with an exception.
std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp replaces the six X characters inside the buffer it is given and creates the
    // directory, so it needs a string of our own that can be written to.
    std::string tmpl = (fs::temp_directory_path() / "devbackend-test-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed clean-up from throwing out of the destructor.
    // Symbolic links are removed as links, and what they point to is left alone.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Holds the backend under test. It is null until start() runs, so start() comes before url() or a
// client. The member outlives the locals of a test body: clients and temporary directories
// declared in a test are gone before the backend is destroyed.
class DevBackendTest : public ::testing::Test {
 protected:
  // Options are fixed here, at construction. What a test changes later, such as faults, model
  // modes or the connect reply, goes through setters on the running backend.
  void start(Options options = {}) {
    backend = std::make_unique<DevBackend>(std::move(options));
    backend->start();
  }
  std::string url(const std::string& path) const { return backend->http_base_url() + path; }
  std::unique_ptr<DevBackend> backend;
};

// ---------------------------------------------------------------- link

TEST_F(DevBackendTest, PushedMessageArrivesAfterSubscriptionAndSendsAreRecorded) {
  start({.api_keys = {kKey}});
  // Queued before the agent is even there: it must wait for the subscription.
  backend->push_message(Json{{"type", "test_case_execution_request"}, {"username", "Çağrı"}});
  // The client takes the port from the backend instead of a fixed number, so the tests don't
  // depend on one particular port being free.
  WsClient client(backend->port());
  client.handshake();
  ASSERT_TRUE(backend->wait_for_subscription(10s));

  WsClient::Read message = client.read();
  ASSERT_FALSE(message.ec) << message.ec.message();
  // Compact and in insertion order, as ordered_json dumps it. The length is in bytes, not
  // characters: "Çağrı" has five letters but takes eight bytes in UTF-8, because Ç, ğ and ı need
  // two each.
  const std::string body = R"({"type":"test_case_execution_request","username":"Çağrı"})";
  EXPECT_EQ(message.data, "MESSAGE\ndestination:/topic/message/" + kKey +
                              "\ncontent-type:application/json\nsubscription:sub-1\nmessage-id:1\ncontent-length:" +
                              std::to_string(body.size()) + "\n\n" + body + std::string(1, '\0'));

  // A JSON string that itself holds JSON text, so the outer quotes and the backslashes are part of
  // the body. The backend must hand it back unparsed, byte for byte.
  const std::string reply = R"("{\"success\": true}")";
  client.send(send_frame("/ws/hello", reply));
  // The send returns once the bytes are written, before the backend has necessarily handled them.
  // Waiting on a condition avoids both a race and a fixed sleep.
  ASSERT_TRUE(backend->wait_until([](const DevBackend& b) { return !b.sent_bodies("/ws/hello").empty(); }, 10s));
  EXPECT_EQ(backend->sent_bodies("/ws/hello").front(), reply);

  auto frames = backend->frames();
  // Only what the client sent is counted: CONNECT, SUBSCRIBE and SEND. The CONNECTED reply and the
  // pushed MESSAGE don't appear here.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].command, "CONNECT");
  EXPECT_EQ(frames[0].header("apikey"), kKey);
  EXPECT_EQ(frames[1].command, "SUBSCRIBE");
  EXPECT_EQ(frames[1].header("destination"), "/topic/message/" + kKey);
  EXPECT_EQ(frames[2].header("content-length"), std::to_string(reply.size()));

  // A normal close arrives after what was queued before it.
  backend->push_message_text("not json");
  backend->close_link(true);
  EXPECT_NE(client.read().data.find("\n\nnot json"), std::string::npos);
  WsClient::Read closed = client.read();
  EXPECT_EQ(closed.ec, websocket::error::closed);
  EXPECT_EQ(client.ws.reason().code, websocket::close_code::normal);
  // The client can see the close before the backend has finished counting it, so this has to be a
  // wait and not a plain check.
  EXPECT_TRUE(backend->wait_until([](const DevBackend& b) { return b.links_closed() == 1; }, 10s));
  EXPECT_FALSE(backend->subscribed());
}

TEST_F(DevBackendTest, UnknownKeyGetsErrorFrameAndClose) {
  start({.api_keys = {kKey}});
  WsClient client(backend->port());
  client.send(connect_frame("wrong-key-0000000000"));
  WsClient::Read r = client.read();
  EXPECT_EQ(r.data.rfind("ERROR\n", 0), 0u) << r.data;
  EXPECT_NE(r.data.find("message:Invalid API key"), std::string::npos);
  // The second read shows that the ERROR frame is followed by a proper close and that nothing else
  // comes between the two.
  EXPECT_EQ(client.read().ec, websocket::error::closed);
  EXPECT_FALSE(backend->subscribed());
}

TEST_F(DevBackendTest, SubscriptionToAnotherTopicGetsNoPushes) {
  // No api_keys are given, and a CONNECT with kKey is still accepted. The same holds for the other
  // tests that start with default options and open a link.
  start();
  WsClient client(backend->port());
  client.send(connect_frame(kKey));
  ASSERT_FALSE(client.read().ec);
  client.send(subscribe_frame("someone-else"));
  backend->push_message(Json{{"type", "x"}});
  // Two frames mean CONNECT and SUBSCRIBE have both been handled. Without this wait the next check
  // could pass merely because the subscription had not arrived yet.
  ASSERT_TRUE(backend->wait_until([](const DevBackend& b) { return b.frames().size() == 2; }, 10s));
  EXPECT_FALSE(backend->subscribed());
  // The timeout is the proof here: the push stays held back and the link stays open, since a close
  // would end the read early with timed_out false.
  EXPECT_TRUE(client.read(300ms).timed_out);
}

TEST_F(DevBackendTest, ConnectReplyKnobs) {
  struct Case {
    ConnectReply reply;
    std::function<void(const WsClient::Read&)> check;
  };
  const Case cases[] = {
      {ConnectReply::connected_crlf,
       [](const WsClient::Read& r) { EXPECT_EQ(r.data.rfind("CONNECTED\r\nversion:1.2\r\n", 0), 0u) << r.data; }},
      {ConnectReply::error, [](const WsClient::Read& r) { EXPECT_EQ(r.data.rfind("ERROR\n", 0), 0u) << r.data; }},
      {ConnectReply::garbage, [](const WsClient::Read& r) { EXPECT_EQ(r.data, "this is no STOMP frame"); }},
      {ConnectReply::binary,
       [](const WsClient::Read& r) {
         // The content still starts like a good CONNECTED frame, and only the WebSocket message
         // type differs.
         EXPECT_FALSE(r.text);
         EXPECT_EQ(r.data.rfind("CONNECTED\n", 0), 0u);
       }},
      {ConnectReply::close_normal, [](const WsClient::Read& r) { EXPECT_EQ(r.ec, websocket::error::closed); }},
      {ConnectReply::drop,
       [](const WsClient::Read& r) {
         // Three checks pin down an abrupt end: there is an error, it is not the one for an
         // orderly close, and it did not come from this client's own timeout.
         EXPECT_TRUE(r.ec);
         EXPECT_NE(r.ec, websocket::error::closed);
         EXPECT_FALSE(r.timed_out);
       }},
      {ConnectReply::never, [](const WsClient::Read& r) { EXPECT_TRUE(r.timed_out); }},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reply));
    backend->set_connect_reply(c.reply);
    // The reply is set before the client connects, and each case gets a new link, because several
    // of these replies end the old one or leave it without a STOMP session.
    WsClient client(backend->port());
    client.send(connect_frame(kKey));
    // Only the silent case is expected to run into its limit, so it gets 300 ms. The others keep
    // 10 s, which costs nothing when the answer comes quickly.
    c.check(client.read(c.reply == ConnectReply::never ? 300ms : 10s));
  }
}

TEST_F(DevBackendTest, RawPushesAndAbnormalClose) {
  start();
  WsClient client(backend->port());
  client.handshake();
  ASSERT_TRUE(backend->wait_for_subscription(10s));
  backend->push_raw_text("MESSAGE\r\ndestination:/x\r\n\r\n{}\0");
  backend->push_frame({"ERROR", {{"message", "boom"}}, ""});
  // The length is given explicitly so the string is built from exactly two bytes instead of up to
  // a terminating NUL.
  backend->push_binary(std::string("\x01\x02", 2));
  // Everything is queued before the first read. The three messages must still arrive in the order
  // they were pushed, and only then does the link end without a close handshake.
  backend->close_link(false);
  // No NUL at the end: the literal passed above is cut at its "\0", so this frame reaches the
  // client unterminated, unlike the ERROR frame pushed after it.
  EXPECT_EQ(client.read().data, "MESSAGE\r\ndestination:/x\r\n\r\n{}");
  EXPECT_EQ(client.read().data, std::string("ERROR\nmessage:boom\n\n") + '\0');
  WsClient::Read binary = client.read();
  EXPECT_FALSE(binary.text);
  EXPECT_EQ(binary.data, std::string("\x01\x02", 2));
  WsClient::Read dropped = client.read();
  EXPECT_TRUE(dropped.ec);
  EXPECT_NE(dropped.ec, websocket::error::closed);
  EXPECT_FALSE(dropped.timed_out);
}

// ---------------------------------------------------------------- REST

TEST_F(DevBackendTest, TestLogsAndGlobalParamsRoundTrip) {
  start();
  const std::string log = R"({"id": null, "status": "RUNNING", "runtimeId": "r-1", "testSchedulerId": 5, "projectId": 10, "suiteRuntimeId": "s-1"})";
  auto saved = http::post_json(url("/api/test-logs/save"), log);
  EXPECT_EQ(saved.status, 200);
  // The id was sent as null, so a number here means the backend assigned one.
  EXPECT_TRUE(Json::parse(saved.body)["data"]["id"].is_number());
  const std::string detail = R"({"id": null, "status": "PASSED", "log": "G\u00fczel", "testStepId": 7})";
  EXPECT_EQ(http::post_json(url("/api/test-logs/detail/save"), detail).status, 200);
  ASSERT_EQ(backend->test_logs().size(), 1u);
  EXPECT_EQ(backend->test_logs()[0]["runtimeId"], "r-1");
  EXPECT_EQ(backend->test_log_details()[0]["log"], "Güzel");

  // Keys with "/", "?", "%" and non-ASCII travel as one percent-encoded segment.
  const std::string key = "$a/b?c%d ü";
  auto put = http::put_json(url("/api/project-global-params/update"),
                            Json{{"id", nullptr}, {"projectId", 10}, {"key", key}, {"value", "v1"}}.dump());
  EXPECT_EQ(put.status, 200) << put.body;
  // The project was sent as the number 10 and is looked up as the text "10", the same form it has
  // in the URL and in the record.
  EXPECT_EQ(backend->global_param("10", key), Json("v1"));
  backend->set_global_param("10", "preset", Json("p"));
  auto get = [&](const std::string& project, const std::string& k) {
    return http::get(url("/api/project-global-params/project/" + project + "/key/" + http::encode_path_segment(k)));
  };
  auto got = get("10", key);
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Json::parse(got.body)["data"]["value"], "v1");
  EXPECT_EQ(Json::parse(get("10", "preset").body)["data"]["value"], "p");
  // Parameters belong to one project: the key exists under 10, and the same key asked for under 11
  // is not found.
  EXPECT_EQ(get("11", key).status, 404);
  // An unencoded "/" makes two segments: that is another path, not the key.
  EXPECT_EQ(http::get(url("/api/project-global-params/project/10/key/$a/b")).status, 404);
  // The record file shows the store per project, written or preset alike.
  const Json params = backend->record()["globalParams"];
  EXPECT_EQ(params["10"][key]["value"], "v1");
  EXPECT_EQ(params["10"]["preset"]["value"], "p");
  EXPECT_FALSE(params.contains("11"));

  // Every request is kept with its exact body.
  auto requests = backend->rest_requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/test-logs/save");
  EXPECT_EQ(requests[0].body, log);
  EXPECT_EQ(requests[1].body, detail);
}

TEST_F(DevBackendTest, RestRejectsWhatARealBackendRejects) {
  start();
  struct Case {
    std::string method, path, body, content_type;
    long status;
  };
  // The statuses separate the reasons: 400 for a body that is no JSON object or lacks projectId or
  // key, 415 for the wrong content type, 405 for a known path with the wrong method, 404 for an
  // unknown path.
  const Case cases[] = {
      {"POST", "/api/test-logs/save", "{", "application/json", 400},
      {"POST", "/api/test-logs/save", "[1]", "application/json", 400},
      {"POST", "/api/test-logs/save", "{}", "text/plain", 415},
      {"GET", "/api/test-logs/save", "", "", 405},
      {"PUT", "/api/project-global-params/update", R"({"key": "k"})", "application/json", 400},
      {"PUT", "/api/project-global-params/update", R"({"projectId": 1})", "application/json", 400},
      {"POST", "/cdn/file/1/10", "x", "text/plain", 415},
      {"GET", "/nowhere", "", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
    EXPECT_EQ(http::request(c.method, url(c.path), c.body, c.content_type).status, c.status);
  }
}

TEST_F(DevBackendTest, CdnStoresAndServesTheUpload) {
  start();
  TempDir dir;
  // The explicit length carries the string past its embedded NUL. Fifteen characters are written
  // out and the literal's own terminator is the sixteenth byte, so the upload must survive a NUL
  // in the middle and one at the end.
  const std::string png("\x89PNG\r\n\x1a\n\0binary", 16);
  { std::ofstream(dir.path / "shot.png", std::ios::binary) << png; }
  auto res = http::post_file(backend->cdn_base_url() + "/1/10", "file", dir.path / "shot.png", "shot.png");
  ASSERT_EQ(res.status, 200) << res.body;
  std::string cdn_url = Json::parse(res.body)["data"]["cdnUrl"];
  // Uploading and serving use different paths: the file is posted to /cdn/file/1/10 and comes back
  // from an address under /cdn/files/.
  EXPECT_EQ(cdn_url.rfind(backend->http_base_url() + "/cdn/files/", 0), 0u);
  auto back = http::get(cdn_url);
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body, png);
  EXPECT_EQ(back.content_type, "image/png");
  ASSERT_EQ(backend->uploads().size(), 1u);
  EXPECT_EQ(backend->uploads()[0].path, "/cdn/file/1/10");
  EXPECT_EQ(backend->uploads()[0].filename, "shot.png");
  EXPECT_EQ(backend->uploads()[0].bytes, png);
  // The part must be called "file".
  EXPECT_EQ(http::post_file(backend->cdn_base_url() + "/1/10", "upload", dir.path / "shot.png", "shot.png").status, 400);
}

TEST_F(DevBackendTest, ModelRepliesInOrderAndModes) {
  start({.model_api_keys = {"model-key"}});
  const std::string path = "/v1beta/models/gemini-test:generateContent";
  const std::string prompt = R"({"contents": [{"role": "user", "parts": [{"text": "hi"}]}]})";
  // An empty key sends no key header at all, and an empty body stands for the normal prompt. That
  // is how ask("") tests a missing key and ask("other") a wrong one, with different statuses
  // expected.
  auto ask = [&](const std::string& key = "model-key", const std::string& body = "") {
    http::Options o;
    if (!key.empty()) o.headers = {{"x-goog-api-key", key}};
    return http::post_json(url(path), body.empty() ? prompt : body, o);
  };
  auto reply_text = [](const http::Response& r) {
    return Json::parse(r.body)["candidates"][0]["content"]["parts"][0]["text"].get<std::string>();
  };
  backend->add_model_reply("first");
  backend->add_model_reply("second");
  EXPECT_EQ(reply_text(ask()), "first");
  EXPECT_EQ(reply_text(ask()), "second");
  EXPECT_EQ(reply_text(ask()), "second");  // the last one repeats
  EXPECT_EQ(Json::parse(ask().body)["candidates"][0]["finishReason"], "STOP");

  EXPECT_EQ(ask("").status, 403);
  EXPECT_EQ(ask("other").status, 400);
  EXPECT_EQ(ask("model-key", R"({"contents": []})").status, 400);

  // A mode stays in force until the next one is set, so both calls that follow see the 503. It
  // also takes precedence over the replies queued earlier.
  backend->set_model_mode(ModelMode::error_status, 503);
  EXPECT_EQ(ask().status, 503);
  EXPECT_EQ(Json::parse(ask().body)["error"]["status"], "UNAVAILABLE");
  backend->set_model_mode(ModelMode::empty_candidates);
  EXPECT_EQ(Json::parse(ask().body), Json::parse(R"({"candidates": []})"));
  backend->set_model_mode(ModelMode::blocked);
  EXPECT_EQ(Json::parse(ask().body), Json::parse(R"({"promptFeedback": {"blockReason": "SAFETY"}})"));

  // The request is kept, its key header only in memory.
  auto requests = backend->rest_requests("/v1beta/");
  ASSERT_FALSE(requests.empty());
  // Sent as x-goog-api-key and looked up in another case: header names are matched without regard
  // to case.
  EXPECT_EQ(requests[0].header("X-Goog-Api-Key"), "model-key");
  EXPECT_EQ(backend->record().dump().find("model-key"), std::string::npos);
}

TEST_F(DevBackendTest, FaultKnobs) {
  start();
  const std::string path = "/api/test-logs/save";
  const std::string body = R"({"status": "RUNNING"})";
  struct Case {
    Fault fault;
    long status;
    std::string body;  // "*" = any
  };
  // Each fault replaces the one before it, as the prefix is the same. With no status set the
  // answer stays 200, so the second case is a success with nothing in its body.
  const Case cases[] = {
      {{.status = 500}, 500, "*"},
      {{.empty_body = true}, 200, ""},
      {{.status = 502, .non_json_body = true}, 502, "*"},
      {{.delay_seconds = 0.05}, 200, "*"},
  };
  for (const auto& c : cases) {
    backend->set_fault("/api/test-logs", c.fault);
    auto res = http::post_json(url(path), body);
    EXPECT_EQ(res.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(res.body, c.body);
    }
    if (c.fault.non_json_body) {
      // With exceptions turned off, a failed parse returns a discarded value, which makes "not
      // JSON" something that can be checked.
      EXPECT_TRUE(Json::parse(res.body, nullptr, false).is_discarded());
    }
  }
  // The longest prefix wins; a fault with a count wears off.
  backend->set_fault("/api/test-logs/save", {.drop_connection = true, .times = 1});
  // On a fresh thread, so the request goes over a new connection: on this
  // thread's kept one, libcurl sends a request again once when the reused
  // connection dies before any answer, and the one dropped request would pass.
  std::thread([&] { EXPECT_THROW(http::post_json(url(path), body), http::HttpError); }).join();
  EXPECT_EQ(http::post_json(url(path), body).status, 200);  // the delay-only fault again
  backend->clear_faults();
  EXPECT_EQ(http::post_json(url(path), body).status, 200);
  // Requests that hit a fault are recorded all the same, but not stored.
  EXPECT_EQ(backend->rest_requests(path).size(), 7u);
  // Seven requests are the four cases, the dropped one and the last two. Three logs are the
  // delayed case and the last two: a fault that only delays still lets the log be stored.
  EXPECT_EQ(backend->test_logs().size(), 3u);
}

TEST_F(DevBackendTest, RegisteredFilesAndOptionLists) {
  start();
  ServedFile plan{"<plan/>", "application/xml"};
  plan.headers = {{"Content-Disposition", "attachment"}};
  // The path is registered in its percent-encoded form, the way a client asks for it, and removed
  // below under the same spelling.
  const std::string address = backend->serve_file("/plans/a%20b.jmx", plan);
  EXPECT_EQ(address, url("/plans/a%20b.jmx"));
  // Any query string gets the same answer.
  auto got = http::get(address + "?sig=1&x=%2F");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "<plan/>");
  EXPECT_EQ(got.content_type, "application/xml");
  EXPECT_EQ(http::request("POST", address, "x", "text/plain").status, 404);
  // The GET with its query string and the refused POST both count, so a request is recorded even
  // when it is answered with 404.
  EXPECT_EQ(backend->rest_requests("/plans/").size(), 2u);

  ServedFile gone{"missing", "text/plain"};
  gone.status = 404;
  backend->serve_file("/plans/gone.jmx", gone);
  got = http::get(url("/plans/gone.jmx"));
  EXPECT_EQ(got.status, 404);
  EXPECT_EQ(got.body, "missing");
  backend->remove_served_file("/plans/a%20b.jmx");
  EXPECT_EQ(http::get(address).status, 404);

  // A body cut off after its first bytes is a transport failure for the client.
  ServedFile cut{"0123456789", "text/plain"};
  cut.pause_after_bytes = 3;
  cut.drop_after_pause = true;
  // Three of ten bytes arrive and the connection ends. The client must throw and not return "012"
  // as if it were the whole body.
  EXPECT_THROW(http::get(backend->serve_file("/cut.txt", cut)), http::HttpError);
  // A short pause only slows the answer down.
  ServedFile slow{"0123456789", "text/plain"};
  slow.pause_after_bytes = 3;
  slow.pause_seconds = 0.05;
  EXPECT_EQ(http::get(backend->serve_file("/slow.txt", slow)).body, "0123456789");

  backend->set_option_list("cities", {"Ankara", "Antalya", "İzmir", "New York"});
  const auto texts = [&](const std::string& query) {
    std::vector<std::string> out;
    const Json answer = Json::parse(http::get(url("/select2/cities" + query)).body);
    for (const auto& r : answer["results"]) out.push_back(r["text"]);
    return out;
  };
  // Matching ignores case. In the next two queries "+" stands for a space and %C4%B0 is the UTF-8
  // form of "İ", so the query is decoded before it is compared.
  EXPECT_EQ(texts("?q=an"), (std::vector<std::string>{"Ankara", "Antalya"}));
  EXPECT_EQ(texts("?q=new+y"), (std::vector<std::string>{"New York"}));
  EXPECT_EQ(texts("?q=%C4%B0z"), (std::vector<std::string>{"İzmir"}));
  EXPECT_EQ(texts("").size(), 4u);
  EXPECT_EQ(http::get(url("/select2/other?q=a")).status, 404);
}

TEST_F(DevBackendTest, StaticPagesStayInsideTheirDirectory) {
  TempDir dir;
  fs::create_directories(dir.path / "pages" / "sub");
  { std::ofstream(dir.path / "pages" / "sub" / "a page.html") << "<p>hi</p>"; }
  { std::ofstream(dir.path / "pages" / "data.csv") << "a,b"; }
  { std::ofstream(dir.path / "secret.txt") << "TOP-SECRET"; }
  // The link's name lies inside the served directory and its target outside, so a check on the
  // path text alone would let it through.
  fs::create_symlink(dir.path / "secret.txt", dir.path / "pages" / "link.txt");
  start({.pages_dir = dir.path / "pages"});

  auto page = http::get(url("/pages/sub/a%20page.html"));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>hi</p>");
  EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
  auto file = http::get(url("/files/data.csv"));
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "a,b");
  // Ways out by plain dots, encoded dots, encoded slashes, a link and a backslash, then a
  // directory and a missing file. All get the same 404, so the answer doesn't tell which paths
  // exist.
  for (const char* bad : {"/pages/../secret.txt", "/pages/%2e%2e/secret.txt", "/pages/sub%2f..%2f..%2fsecret.txt",
                          "/pages/link.txt", "/pages/sub", "/files/..%5csecret.txt", "/pages/missing.html"}) {
    SCOPED_TRACE(bad);
    auto res = http::get(url(bad));
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body.find("TOP-SECRET"), std::string::npos);
  }
}

TEST_F(DevBackendTest, RunReportShowsLocalScreenshotsOnlyFromTheirDirectory) {
  TempDir dir;
  fs::create_directories(dir.path / "shots" / "sub");
  { std::ofstream(dir.path / "shots" / "sub" / "step 1.png") << "PNG-BYTES"; }
  { std::ofstream(dir.path / "secret.png") << "TOP-SECRET"; }
  fs::create_symlink(dir.path / "secret.png", dir.path / "shots" / "link.png");
  start({.screenshot_dir = dir.path / "shots"});

  const std::string inside = (dir.path / "shots" / "sub" / "step 1.png").string();
  struct Case {
    const char* name;
    std::string path;
    bool shown;
  };
  const std::vector<Case> cases = {
      {"inside the directory", inside, true},
      {"outside it", (dir.path / "secret.png").string(), false},
      {"a link inside that leads out", (dir.path / "shots" / "link.png").string(), false},
      {"a way out through dots", (dir.path / "shots" / ".." / "secret.png").string(), false},
      {"relative", "shots/sub/step 1.png", false},
      {"no file", (dir.path / "shots" / "gone.png").string(), false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case becomes a run of its own, named after the case, so its section can be found in the
    // page by that name.
    Json detail{{"id", nullptr},  {"status", "SUCCESS"},       {"screenShotPath", cases[i].path},
                {"log", "step"},  {"testStepId", int(i + 1)},  {"runTimeId", std::string("run-") + cases[i].name},
                {"seconds", 0.1}, {"suiteRuntimeId", "suite"}, {"pageName", nullptr}};
    ASSERT_EQ(http::post_json(url("/api/test-logs/detail/save"), detail.dump()).status, 200);
  }
  const std::string page = http::get(url("/runs")).body;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each run shows its one step: an image, or the path as text beside "Screenshot missing".
    const auto at = page.find("run-" + std::string(c.name));
    ASSERT_NE(at, std::string::npos);
    const auto end = page.find("</section>", at);
    // Cut down to the one run's section. Searching the whole page would find the image or the
    // missing note of another case.
    const std::string run = page.substr(at, end - at);
    EXPECT_EQ(run.find("<img class=\"shot\"") != std::string::npos, c.shown) << run;
    EXPECT_EQ(run.find("Screenshot missing") != std::string::npos, !c.shown) << run;
  }
  // The address is relative to the screenshot directory, with the space encoded as %20. The
  // directory's own path is not part of it.
  EXPECT_NE(page.find("src=\"/runs/screenshots/sub/step%201.png\""), std::string::npos);
  EXPECT_EQ(http::get(url("/runs/screenshots/sub/step%201.png")).body, "PNG-BYTES");
  for (const char* bad : {"/runs/screenshots/link.png", "/runs/screenshots/..%2fsecret.png",
                          "/runs/screenshots/%2e%2e/secret.png"}) {
    SCOPED_TRACE(bad);
    auto res = http::get(url(bad));
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body.find("TOP-SECRET"), std::string::npos);
  }
}

TEST_F(DevBackendTest, LargeBodiesGetTheGoAheadBeforeTheyAreSent) {
  start();
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend->port()));
  // Sends the head only and announces two bytes of body. A raw socket lets the test hold the body
  // back until the interim answer has been seen.
  asio::write(socket, asio::buffer(std::string("POST /api/test-logs/save HTTP/1.1\r\nHost: x\r\n"
                                               "Content-Type: application/json\r\nContent-Length: 2\r\n"
                                               "Expect: 100-continue\r\n\r\n")));
  std::string received;
  auto read_head = [&] {
    bool done = false;
    asio::async_read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n",
                           [&](boost::system::error_code, std::size_t) { done = true; });
    ioc.restart();
    ioc.run_for(10s);
    if (!done) socket.close();
    return done;
  };
  ASSERT_TRUE(read_head());
  EXPECT_EQ(received.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << received;
  // async_read_until first looks at what is already in the buffer. The blank line of the 100
  // answer would end the next read at once, before the final answer came.
  received.clear();
  asio::write(socket, asio::buffer(std::string("{}")));
  ASSERT_TRUE(read_head());
  EXPECT_EQ(received.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << received;
}

TEST_F(DevBackendTest, TlsAndPlainShareOnePort) {
  TempDir dir;
  devbackend::write_self_signed_certificate(dir.path / "cert.pem", dir.path / "key.pem");
  start({.tls_cert = dir.path / "cert.pem", .tls_key = dir.path / "key.pem"});
  EXPECT_EQ(backend->ws_url(), "wss://127.0.0.1:" + std::to_string(backend->port()) + "/ws-message/websocket");

  // A client that trusts exactly that certificate, checking the address too.
  asio::io_context ioc;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  // The certificate is self-signed, so it serves as its own authority: loading it as the one
  // trusted certificate is enough for verify_peer to accept it.
  tls.load_verify_file((dir.path / "cert.pem").string());
  tls.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, tls);
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  beast::get_lowest_layer(ws).connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), backend->port()));
  // The layers come up from the bottom: TCP connect, then TLS, then the WebSocket upgrade. Each
  // handshake travels over the layer below it.
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  ws.handshake("127.0.0.1", "/ws-message/websocket");
  ws.write(asio::buffer(connect_frame(kKey)));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()).rfind("CONNECTED\n", 0), 0u);
  ws.close(websocket::close_code::normal);

  // Plain HTTP to the same port while the backend is set up with a certificate, so it has to tell
  // the two kinds of connection apart itself.
  EXPECT_EQ(http::get("http://127.0.0.1:" + std::to_string(backend->port()) + "/").status, 200);
}

// ---------------------------------------------------------------- record

TEST_F(DevBackendTest, RecordFileIsWrittenWhenTheLinkClosesWithTheKeyMasked) {
  TempDir dir;
  // The test doesn't create the "out" directory, so the backend has to make it before it writes
  // the file.
  start({.record_file = dir.path / "out" / "record.json"});
  {
    WsClient client(backend->port());
    client.handshake();
    ASSERT_TRUE(backend->wait_for_subscription(10s));
    // The key sits inside the body text here, not in a header or a destination. Masking therefore
    // has to reach frame bodies too.
    client.send(send_frame("/ws/agent-disconnect", R"({"apiKey": ")" + kKey + R"("})"));
    http::post_json(url("/api/test-logs/detail/save"), R"({"status": "PASSED"})");
    client.ws.close(websocket::close_code::normal);
  }
  ASSERT_TRUE(backend->wait_until([](const DevBackend& b) { return b.links_closed() == 1; }, 10s));
  // Read straight after the wait, so the file must be complete by the time links_closed() reports
  // 1.
  Json record = Json::parse(read_file(dir.path / "out" / "record.json"));
  ASSERT_EQ(record["frames"].size(), 3u);
  EXPECT_EQ(record["frames"][0]["command"], "CONNECT");
  EXPECT_EQ(record["frames"][0]["headers"]["apikey"], "01234567...");
  EXPECT_EQ(record["frames"][1]["headers"]["destination"], "/topic/message/01234567...");
  EXPECT_EQ(record["frames"][2]["body"], R"({"apiKey": "01234567..."})");
  EXPECT_EQ(record["rest"][0], Json::parse(R"({"method": "POST", "path": "/api/test-logs/detail/save", "body": "{\"status\": \"PASSED\"}"})"));
  EXPECT_EQ(record["uploads"], Json::array());
  EXPECT_EQ(read_file(dir.path / "out" / "record.json").find(kKey), std::string::npos);
}

// ---------------------------------------------------------------- program

// The program as a child process with its standard output read here; it
// never outlives the test.
class ProgramRun {
 public:
  // Forks, runs the program with its output going into a pipe, and blocks on the first line. That
  // line appears once the program is listening, so a constructed object has a port that can be
  // used.
  explicit ProgramRun(std::vector<std::string> args) {
    const char* build_dir = std::getenv("KORVANE_BUILD_DIR");
    if (!build_dir) throw std::runtime_error("KORVANE_BUILD_DIR is not set");
    const std::string program = std::string(build_dir) + "/bin/korvane-devbackend";
    args.insert(args.begin(), program);
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      // Reached only if execv failed. _exit skips the exit handlers and buffered output copied
      // from the test process. The parent then reads an empty first line and throws.
      _exit(127);
    }
    // The parent must give up its copy of the write end. While it stayed open, reading would never
    // reach the end of the output, even after the child had gone.
    close(out[1]);
    out_ = fdopen(out[0], "r");
    const std::string first = line();
    if (first.rfind("listening 127.0.0.1:", 0) != 0) throw std::runtime_error("unexpected first line: " + first);
    port_ = static_cast<unsigned short>(std::stoi(first.substr(20)));
  }
  ~ProgramRun() {
    // wait() sets pid_ to -1 once the child is collected. The check matters because kill with -1
    // would signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_) fclose(out_);
  }

  unsigned short port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  /// The next line of its standard output ("" at the end).
  std::string line() {
    // A line longer than 511 characters comes back in pieces. An empty result can only mean the
    // end, as even a blank line carries its line break.
    char buffer[512] = {0};
    return fgets(buffer, sizeof buffer, out_) ? std::string(buffer) : std::string();
  }
  std::string rest() {
    std::string all;
    for (std::string l = line(); !l.empty(); l = line()) all += l;
    return all;
  }
  /// Its exit status once it ends, -1 when it did not end normally.
  int wait() {
    int status = -1;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    // Once collected, the number may be given to another process, so it must not be used again by
    // the destructor.
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void signal(int sig) const { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  unsigned short port_ = 0;
};

TEST(DevBackendProgram, PushesRecordsAndExitsAfterIdleClose) {
  TempDir dir;
  { std::ofstream(dir.path / "push.json") << R"({"type": "test_execution_request", "schedulerId": 1})"; }
  const std::string record = (dir.path / "record.json").string();
  // Port 0 lets the system choose a free one, and the program reports it in its first line.
  ProgramRun program({"--port", "0", "--api-key", kKey, "--push", (dir.path / "push.json").string(),
                      "--close-after-idle", "0.3", "--record", record, "--global-param", "10", "url", "http://x/y",
                      "--print-records"});

  auto param = http::get(program.url("/api/project-global-params/project/10/key/url"));
  EXPECT_EQ(Json::parse(param.body)["data"]["value"], "http://x/y");
  WsClient client(program.port());
  client.handshake();
  WsClient::Read message = client.read();
  // The file's text arrives as written, spaces included, unlike push_message, which sends compact
  // JSON.
  EXPECT_NE(message.data.find(R"({"type": "test_execution_request", "schedulerId": 1})"), std::string::npos);
  // Nothing more from the agent: the link closes by itself and the program ends.
  EXPECT_EQ(client.read().ec, websocket::error::closed);
  EXPECT_EQ(program.wait(), 0);

  // What the program printed stays in the pipe after it has ended, so it can be read after wait().
  const std::string printed = program.rest();
  EXPECT_NE(printed.find("[frame] SUBSCRIBE /topic/message/01234567..."), std::string::npos) << printed;
  EXPECT_EQ(printed.find(kKey), std::string::npos);
  Json recorded = Json::parse(read_file(record));
  // Two frames are CONNECT and SUBSCRIBE, and the one REST request is the parameter lookup made
  // before the link was opened.
  EXPECT_EQ(recorded["frames"].size(), 2u);
  EXPECT_EQ(recorded["rest"].size(), 1u);
}

TEST(DevBackendProgram, KeepServesTheRunReportAfterTheLinkClosedUntilTerminated) {
  TempDir dir;
  { std::ofstream(dir.path / "push.json") << R"({"type": "test_execution_request", "schedulerId": 1})"; }
  const std::string record = (dir.path / "record.json").string();
  ProgramRun program({"--api-key", kKey, "--push", (dir.path / "push.json").string(), "--close-after-idle", "0.3",
                      "--record", record, "--keep"});
  WsClient client(program.port());
  client.handshake();
  client.read();
  EXPECT_EQ(client.read().ec, websocket::error::closed);
  // Blocks until the program prints it, so the checks after it run when the link's end has been
  // dealt with.
  EXPECT_EQ(program.line(), "link closed; serving until interrupted\n");
  EXPECT_TRUE(fs::exists(record)) << "written when the link closed";

  auto report = http::get(program.url("/runs"));
  EXPECT_EQ(report.status, 200);
  EXPECT_EQ(report.content_type, "text/html; charset=utf-8");
  // The agent side only connected and listened. The report is built from saved logs, and none were
  // posted.
  EXPECT_NE(report.body.find("No runs received yet."), std::string::npos);
  program.signal(SIGTERM);
  // Zero means the program caught the signal and exited by itself. Had SIGTERM simply killed it,
  // wait() would return -1.
  EXPECT_EQ(program.wait(), 0);
}

}  // namespace

// The backend's STOMP-over-WebSocket link: the handshake, the subscription,
// the queue of pushed messages and the ways a link ends.
#include "devbackend/server.hpp"

#include "devbackend/stomp_frames.hpp"

#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstdio>

namespace korvane::devbackend {

// Restarts the silence that idle_watch measures. run_link calls it when a link opens and after
// each message it reads, heart-beats included.
void DevBackend::Impl::note_activity() { last_activity = SteadyClock::now(); }

// Moves queued items to the current link: messages only once it has
// subscribed, a close as soon as everything before it has gone.
void DevBackend::Impl::pump() {
  // Without a usable link the items stay in outbox, and the pump call in run_link offers them to
  // the next one. Nothing may follow a queued close.
  if (!link || link->ended || link->close_queued) return;
  bool moved = false;
  while (!outbox.empty()) {
    Outgoing& next = outbox.front();
    // Stops instead of skipping, which keeps the order. Before the subscription, [message, close]
    // moves nothing, while [close, message] sends the close and leaves the message for a later
    // link.
    if (!link->subscribed && !next.is_close()) break;
    if (next.kind == Outgoing::Kind::message) {
      // The frame is built only now because the topic key and subscription id come from the
      // subscribed link. The size is read before the body is moved out, as braced initializers run
      // left to right.
      Frame frame{"MESSAGE",
                  {{"destination", std::string(kTopicPrefix) + link->key},
                   {"content-type", "application/json"},
                   {"subscription", link->subscription_id},
                   {"message-id", std::to_string(++message_id)},
                   {"content-length", std::to_string(next.data.size())}},
                  std::move(next.data)};
      next.data = build_frame(frame);
      next.kind = Outgoing::Kind::text;
    }
    // Read before the move and the pop, after which `next` no longer refers to a live item.
    bool is_close = next.is_close();
    link->out.push_back(std::move(next));
    outbox.pop_front();
    moved = true;
    if (is_close) {
      link->close_queued = true;
      break;
    }
  }
  // Cancelling the timer wakes write_loop, which sleeps on it while its queue is empty.
  if (moved) link->signal.cancel();
}

void DevBackend::Impl::enqueue(Outgoing item) {
  // outbox and link are used without a lock, so the caller's thread does not touch them and leaves
  // the work to the posted task.
  post([this, item = std::move(item)]() mutable {
    outbox.push_back(std::move(item));
    pump();
  });
}

// Sends directly on the link rather than through outbox, so the error also reaches an agent that
// has not subscribed. Setting close_queued keeps pump and receipts from adding anything behind the
// close.
void DevBackend::Impl::reply_error(LinkBase& l, const std::string& message) {
  l.send({Outgoing::Kind::text,
          build_frame({"ERROR", {{"message", message}, {"content-type", "text/plain"}}, message})});
  l.send({Outgoing::Kind::close_normal, {}});
  l.close_queued = true;
}

void DevBackend::Impl::record_frame(const Frame& frame) {
  std::vector<std::string> keys;
  change([&] {
    frames_.push_back(frame);
    // The frame's own key is stored before keys_to_mask runs, so the list for the printed line can
    // already take it into account.
    if (frame.command == "CONNECT" || frame.command == "STOMP")
      if (auto key = frame.header("apikey"); key && !key->empty()) seen_keys_.insert(*key);
    keys = keys_to_mask();
  });
  if (!opts.print_records) return;
  std::string text = "[frame] " + frame.command;
  if (auto dest = frame.header("destination")) text += " " + *dest;
  if (!frame.body.empty()) text += " " + shorten(frame.body);
  Json masked = text;
  mask_strings(masked, keys);
  print(masked.get<std::string>());
}

void DevBackend::Impl::on_text(LinkBase& l, const std::string& text) {
  l.last_text_in = SteadyClock::now();
  // A heart-beat refreshes last_text_in but is not recorded as a frame.
  if (is_heartbeat(text)) {
    change([&] { ++heart_beats_received_; });
    return;
  }
  std::optional<Frame> parsed = parse_frame(text);
  if (!parsed) {
    // Unparseable text is kept as a frame with an empty command, so tests can still find it in
    // frames().
    record_frame(Frame{"", {}, text});
    reply_error(l, "Malformed frame");
    return;
  }
  const Frame& frame = *parsed;
  record_frame(frame);
  const std::string& command = frame.command;
  if (command == "CONNECT" || command == "STOMP") {
    on_connect(l, frame);
  } else if (!l.connected) {
    reply_error(l, "Not connected");
  } else if (command == "SUBSCRIBE") {
    std::string destination = frame.header("destination").value_or("");
    // Only the topic of the key given in CONNECT counts; another destination or a second SUBSCRIBE
    // changes nothing and gets no error. The id must be stored before pump, which copies it into
    // each MESSAGE.
    if (destination == std::string(kTopicPrefix) + l.key && !l.subscribed) {
      l.subscribed = true;
      l.subscription_id = frame.header("id").value_or("");
      l.subscribed_at = SteadyClock::now();
      change([&] { subscribed_ = true; });
      pump();
    }
  }
  if (auto receipt = frame.header("receipt"); receipt && l.connected && !l.close_queued)
    l.send({Outgoing::Kind::text, build_frame({"RECEIPT", {{"receipt-id", *receipt}}, ""})});
}

// Checks the key, agrees the heart-beat, then answers as the test chose. The link counts as
// connected even when the answer is garbage or missing, so a SUBSCRIBE after it is still accepted.
void DevBackend::Impl::on_connect(LinkBase& l, const Frame& frame) {
  std::optional<std::string> key = frame.header("apikey");
  // An empty list accepts a CONNECT without any key too; l.key is then empty and the topic is the
  // bare prefix.
  bool accepted = opts.api_keys.empty() ||
                  (key && std::find(opts.api_keys.begin(), opts.api_keys.end(), *key) != opts.api_keys.end());
  if (!accepted) {
    reply_error(l, "Invalid API key");
    return;
  }
  if (l.connected) return;
  l.connected = true;
  l.key = key.value_or("");
  const auto beat = locked([&] { return heart_beat_; });
  const std::string offer = std::to_string(beat.count()) + "," + std::to_string(beat.count());
  Frame connected{"CONNECTED", {{"version", "1.2"}, {"heart-beat", offer}, {"server", kServerName}}, ""};
  if (beat.count() > 0) {
    // What the client can send and wants to receive, as its CONNECT says;
    // each way the larger of the two sides' values, 0 on either side: none.
    long long can_send = 0, wants = 0;
    // A missing or unreadable header leaves both numbers at 0, which turns the beats off each way.
    if (auto hb = frame.header("heart-beat")) std::sscanf(hb->c_str(), "%lld,%lld", &can_send, &wants);
    // With beat at 10000 ms and an agent offering "5000,20000", the agent must send every 10000 ms
    // and gets a beat every 20000 ms. An offer of "0,20000" leaves the agent's side unwatched.
    l.beat_from_agent = can_send > 0 ? std::max(std::chrono::milliseconds(can_send), beat) : std::chrono::milliseconds(0);
    l.beat_to_agent = wants > 0 ? std::max(std::chrono::milliseconds(wants), beat) : std::chrono::milliseconds(0);
    l.last_text_in = l.last_text_out = SteadyClock::now();
    // The coroutine needs shared ownership and `l` is only a reference, so the pointer comes from
    // `link`, provided this is still the current link.
    if (link.get() == &l) asio::co_spawn(io->get_executor(), keep_heart_beats(link), asio::detached);
  }
  switch (locked([&] { return connect_reply_; })) {
    case ConnectReply::connected: l.send({Outgoing::Kind::text, build_frame(connected)}); break;
    case ConnectReply::connected_crlf: l.send({Outgoing::Kind::text, build_frame(connected, true)}); break;
    case ConnectReply::error: reply_error(l, "Connection refused"); break;
    case ConnectReply::never: break;
    case ConnectReply::garbage: l.send({Outgoing::Kind::text, "this is no STOMP frame"}); break;
    case ConnectReply::binary: l.send({Outgoing::Kind::binary, build_frame(connected)}); break;
    case ConnectReply::close_normal:
      l.send({Outgoing::Kind::close_normal, {}});
      l.close_queued = true;
      break;
    case ConnectReply::drop:
      l.send({Outgoing::Kind::drop, {}});
      l.close_queued = true;
      break;
  }
}

// The one place that writes queued items, one after another, since a Beast stream allows only one
// write at a time. It ends after any kind of close, on a failed write, or once the link has ended
// or gone silent.
template <class Stream>
asio::awaitable<void> DevBackend::Impl::write_loop(std::shared_ptr<Link<Stream>> l) {
  auto& ws = l->ws;
  for (;;) {
    if (l->ended || l->silent) co_return;
    if (l->out.empty()) {
      // The timer never expires by itself and serves as a wake-up signal. A cancel during a write
      // is not lost, because the queue is looked at again before waiting.
      l->signal.expires_at(asio::steady_timer::time_point::max());
      co_await l->signal.async_wait(use_tuple);
      continue;
    }
    Outgoing item = std::move(l->out.front());
    l->out.pop_front();
    switch (item.kind) {
      case Outgoing::Kind::text:
      case Outgoing::Kind::message:
      case Outgoing::Kind::binary: {
        ws.text(item.kind != Outgoing::Kind::binary);
        auto [ec, n] = co_await ws.async_write(asio::buffer(item.data), use_tuple);
        if (ec) co_return;
        // Counted only after the whole message was written. idle_watch uses this time, so
        // heart-beats to the agent postpone the idle close as well.
        last_delivery = SteadyClock::now();
        if (item.kind != Outgoing::Kind::binary) l->last_text_out = last_delivery;
        change([&] { ++messages_written_; });
        break;
      }
      case Outgoing::Kind::close_normal: {
        co_await ws.async_close(websocket::close_code::normal, use_tuple);
        co_return;
      }
      case Outgoing::Kind::close_then_drop: {
        // The close frame (1000) written straight to the stream below the
        // WebSocket, so nothing waits for the agent's answer.
        static constexpr unsigned char kClose1000[] = {0x88, 0x02, 0x03, 0xE8};
        // Goes below the WebSocket but still through TLS on a wss link. The result is not checked
        // because the socket is closed either way.
        co_await asio::async_write(ws.next_layer(), asio::buffer(kClose1000), use_tuple);
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
        co_return;
      }
      case Outgoing::Kind::drop: {
        // Errors are ignored because the agent may already be gone. Working on the lowest layer
        // means neither a WebSocket close nor a TLS shutdown is sent first.
        beast::error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).socket().close(ignored);
        co_return;
      }
    }
  }
}

// Runs one connection from handshake to cleanup: it becomes the current link, gets its own writer,
// and is read until an error. Reader and writer share ownership, so the stream outlives whichever
// ends first.
template <class Stream>
asio::awaitable<void> DevBackend::Impl::run_link(Stream stream, Request req) {
  auto l = std::make_shared<Link<Stream>>(std::move(stream));
  auto& ws = l->ws;
  // Beast applies this first limit to the closing handshake too, which is why the option is set
  // again after the accept.
  ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
  ws.read_message_max(64 * 1024 * 1024);
  // STOMP clients may offer the STOMP subprotocols; answer with the best one offered.
  std::string offered(req[http::field::sec_websocket_protocol]);
  std::string chosen;
  // The list order is the preference: an offer of "v10.stomp, v12.stomp" gets v12.stomp. Without a
  // match the response names no subprotocol.
  for (const char* p : {"v12.stomp", "v11.stomp", "v10.stomp"})
    if (chosen.empty() && offered.find(p) != std::string::npos) chosen = p;
  ws.set_option(websocket::stream_base::decorator([chosen](websocket::response_type& res) {
    res.set(http::field::server, kServerName);
    if (!chosen.empty()) res.set(http::field::sec_websocket_protocol, chosen);
  }));
  auto [accept_ec] = co_await ws.async_accept(req, use_tuple);
  if (accept_ec) co_return;
  // The agent reads the link only between requests, so it may answer our
  // close only after a whole suite run: wait that long for it.
  ws.set_option(websocket::stream_base::timeout{std::chrono::minutes(30), websocket::stream_base::none(), false});
  // A proxy-like peer: ping after half the time of silence, drop the link
  // when nothing (not even the pong) came in the other half.
  if (const auto keepalive = locked([&] { return keepalive_; }); keepalive.count() > 0)
    ws.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), keepalive, true});

  ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) change([&] { ++pings_received_; });
  });

  // The newest connection takes over as current; an older one is still read but gets no more
  // pushed items. Its subscription does not carry over, so subscribed_ starts again at false.
  link = l;
  change([&] {
    ++links_opened_;
    subscribed_ = false;
  });
  note_activity();
  asio::co_spawn(ws.get_executor(), write_loop(l), [](std::exception_ptr e) { log_failure("link writer", e); });
  // A close waiting at the front of outbox goes out here, without a subscription.
  pump();

  beast::flat_buffer buffer;
  for (;;) {
    buffer.clear();
    auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
    // Tested before the error and the message, so whatever ended this read is neither counted nor
    // recorded.
    if (l->silent) {
      // Hold the socket open, reading nothing, until the backend stops.
      l->held = true;
      asio::steady_timer forever(ws.get_executor(), asio::steady_timer::time_point::max());
      co_await forever.async_wait(use_tuple);
    }
    if (ec == beast::error::timeout) change([&] { ++links_timed_out_; });
    if (ec == websocket::error::closed) change([&] { ++close_frames_received_; });
    if (ec) break;
    note_activity();
    if (!ws.got_text()) {
      log().warning("devbackend: binary WebSocket message ignored");
      continue;
    }
    on_text(*l, beast::buffers_to_string(buffer.data()));
  }
  l->ended = true;
  // Wakes a writer waiting on an empty queue; it then sees `ended` and finishes.
  l->signal.cancel();
  // When a newer link has already taken over, its pointer and subscription state must survive the
  // end of this one.
  bool was_current = link == l;
  if (was_current) link.reset();
  // Written before links_closed_ rises, so a test waiting for that count does not look at the file
  // too early.
  if (!opts.record_file.empty()) write_record_quietly();
  change([&] {
    ++links_closed_;
    if (was_current) subscribed_ = false;
  });
}

// Looks every 50 ms, so a close may come about that much later than close_after_idle. It keeps
// running after a close and watches later links too.
asio::awaitable<void> DevBackend::Impl::idle_watch() {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto idle = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(opts.close_after_idle));
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(50));
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return;
    if (!link || !link->subscribed || link->close_queued || !outbox.empty() || !link->out.empty()) continue;
    // Counting from the latest of the three gives a fresh subscription the full idle time, even
    // when the last traffic was earlier.
    auto since = std::max({last_activity, last_delivery, link->subscribed_at});
    if (SteadyClock::now() - since >= idle) {
      // pump sets close_queued on the link, so the next round does not queue a second close.
      outbox.push_back({Outgoing::Kind::close_normal, {}});
      pump();
    }
  }
}

// The agreed heart-beats of one link: a line end to the agent whenever its
// interval passed without a text message, and the link closed when the agent
// sent none for twice its own interval.
asio::awaitable<void> DevBackend::Impl::keep_heart_beats(std::shared_ptr<LinkBase> l) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!l->ended && !l->close_queued && !l->silent) {
    timer.expires_after(std::chrono::milliseconds(100));
    auto [ec] = co_await timer.async_wait(use_tuple);
    // The state is checked again because the link may have ended or been closed during the wait.
    if (ec || l->ended || l->close_queued || l->silent) co_return;
    const auto now = SteadyClock::now();
    // With 10 s agreed, the link is closed once more than 20 s have passed without text, noticed
    // at the next 100 ms tick.
    if (l->beat_from_agent.count() > 0 && now - l->last_text_in > 2 * l->beat_from_agent) {
      log().warning("devbackend: no heart-beat from the agent within twice the agreed interval; closing the link");
      change([&] { ++links_timed_out_; });
      l->send({Outgoing::Kind::close_normal, {}});
      l->close_queued = true;
      co_return;
    }
    // A waiting message makes an extra beat needless. Setting last_text_out at once, before
    // write_loop does so, prevents another beat on the next tick if the write is slow.
    if (l->beat_to_agent.count() > 0 && now - l->last_text_out >= l->beat_to_agent && l->out.empty()) {
      l->send({Outgoing::Kind::text, "\n"});
      l->last_text_out = now;
    }
  }
}

// The listener hands over plain and TLS streams.
template asio::awaitable<void> DevBackend::Impl::run_link<beast::tcp_stream>(beast::tcp_stream, Request);
// run_link is a template defined in this source file, so other files can link only against the
// stream types instantiated here.
template asio::awaitable<void> DevBackend::Impl::run_link<beast::ssl_stream<beast::tcp_stream>>(
    beast::ssl_stream<beast::tcp_stream>, Request);

}  // namespace korvane::devbackend

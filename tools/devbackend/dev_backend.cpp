// The public face of the reference backend: what tests and the program call.
#include "devbackend/server.hpp"

#include "devbackend/stomp_frames.hpp"

#include <algorithm>

namespace korvane::devbackend {

DevBackend::DevBackend(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
// Impl::stop also runs here after a test has called stop itself, so it has to tolerate a second
// call.
DevBackend::~DevBackend() { impl_->stop(); }

void DevBackend::start() { impl_->start(); }
void DevBackend::stop() { impl_->stop(); }
unsigned short DevBackend::port() const { return impl_->bound_port; }
std::string DevBackend::http_base_url() const { return impl_->base_url("http", "https"); }
std::string DevBackend::ws_url() const { return impl_->base_url("ws", "wss") + std::string(kWsPath); }
// An upload address needs two more non-empty segments after this base.
std::string DevBackend::cdn_base_url() const { return http_base_url() + "/cdn/file"; }

void DevBackend::push_message(const nlohmann::ordered_json& message) { push_message_text(message.dump()); }
void DevBackend::push_message_text(std::string body) {
  // The body has to be noted first, because the next line moves it into the queue.
  impl_->note_pushed(body);
  impl_->enqueue({Outgoing::Kind::message, std::move(body)});
}
// Unlike push_message_text, this does not note the text as pushed, and the same goes for
// push_frame, which ends up here.
void DevBackend::push_raw_text(std::string text) { impl_->enqueue({Outgoing::Kind::text, std::move(text)}); }
void DevBackend::push_frame(const Frame& frame) { push_raw_text(build_frame(frame)); }
void DevBackend::push_binary(std::string bytes) { impl_->enqueue({Outgoing::Kind::binary, std::move(bytes)}); }
void DevBackend::close_link(bool normal) {
  // A close goes through enqueue just as messages do, with an empty body.
  impl_->enqueue({normal ? Outgoing::Kind::close_normal : Outgoing::Kind::drop, {}});
}
void DevBackend::close_link_then_drop() { impl_->enqueue({Outgoing::Kind::close_then_drop, {}}); }
void DevBackend::set_heart_beat(std::chrono::milliseconds interval) {
  impl_->change([&] { impl_->heart_beat_ = interval; });
}
int DevBackend::close_frames_received() const {
  return impl_->locked([&] { return impl_->close_frames_received_; });
}
int DevBackend::heart_beats_received() const {
  return impl_->locked([&] { return impl_->heart_beats_received_; });
}
void DevBackend::set_link_keepalive(std::chrono::milliseconds idle_timeout) {
  impl_->change([&] { impl_->keepalive_ = idle_timeout; });
}

int DevBackend::links_timed_out() const {
  return impl_->locked([&] { return impl_->links_timed_out_; });
}

int DevBackend::pings_received() const {
  return impl_->locked([&] { return impl_->pings_received_; });
}

int DevBackend::messages_written() const {
  return impl_->locked([&] { return impl_->messages_written_; });
}

namespace {

// A cancel finds nothing to cancel when it falls between two of the
// WebSocket's own reads and writes (answering a ping is one), and the read
// would then go on answering pings; so it is repeated until the reader holds.
void cancel_until_held(std::shared_ptr<LinkBase> link, std::shared_ptr<asio::steady_timer> timer) {
  // These two flags are the only way out of the loop; until one is set, the cancel is repeated
  // every 20 milliseconds. The wait handler holds both shared pointers, which keeps the link and
  // the timer alive between rounds.
  if (link->held || link->ended) return;
  link->cancel_pending();
  timer->expires_after(std::chrono::milliseconds(20));
  timer->async_wait([link, timer](const beast::error_code&) { cancel_until_held(link, timer); });
}

}  // namespace

void DevBackend::silence_link() {
  // Without a link there is nothing to silence and the request has no effect. The handler holds a
  // plain pointer to Impl, which therefore has to outlive it.
  impl_->post([impl = impl_.get()] {
    if (!impl->link) return;
    // The flag is set before the cancel, so code woken by the cancel already finds the link
    // silent.
    impl->link->silent = true;
    impl->link->signal.cancel();
    // The timer takes its executor from the link's signal, so the repeated cancels run where that
    // signal's handlers run.
    cancel_until_held(impl->link, std::make_shared<asio::steady_timer>(impl->link->signal.get_executor()));
  });
}

void DevBackend::set_connect_reply(ConnectReply reply) {
  impl_->change([&] { impl_->connect_reply_ = reply; });
}

bool DevBackend::wait_for_subscription(std::chrono::milliseconds timeout) const {
  return wait_until([](const DevBackend& b) { return b.subscribed(); }, timeout);
}

bool DevBackend::wait_until(const std::function<bool(const DevBackend&)>& pred,
                            std::chrono::milliseconds timeout) const {
  const auto deadline = SteadyClock::now() + timeout;
  for (;;) {
    // The version is read before the predicate runs. If something changes while the predicate is
    // at work, the version no longer equals seen and the wait below ends at once; read afterwards,
    // that change could go unnoticed until the cap. The predicate is called without the lock
    // because the accessors it uses go through locked themselves.
    std::uint64_t seen = impl_->locked([&] { return impl_->version; });
    if (pred(*this)) return true;
    auto now = SteadyClock::now();
    // The deadline is checked after the predicate, so even a timeout of zero tests the condition
    // once.
    if (now >= deadline) return false;
    // Changes wake the wait; the short cap also covers predicates on time.
    std::unique_lock lock(impl_->m);
    // With 200 milliseconds left the wait lasts at most 50, and with 30 left it ends at the
    // deadline. Either way the loop runs the predicate once more before it gives up.
    impl_->cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(50)),
                         [&] { return impl_->version != seen; });
  }
}

std::vector<Frame> DevBackend::frames() const {
  return impl_->locked([&] { return impl_->frames_; });
}
std::vector<Frame> DevBackend::frames(std::string_view command) const {
  std::vector<Frame> out;
  // frames() returns a copy that lives until the loop ends, so its elements can be moved out
  // without disturbing the backend's own record.
  for (auto& f : frames())
    if (f.command == command) out.push_back(std::move(f));
  return out;
}
std::vector<std::string> DevBackend::sent_bodies(std::string_view destination) const {
  std::vector<std::string> out;
  for (auto& f : frames("SEND"))
    if (f.header("destination") == destination) out.push_back(std::move(f.body));
  return out;
}
bool DevBackend::subscribed() const {
  return impl_->locked([&] { return impl_->subscribed_; });
}
int DevBackend::links_opened() const {
  return impl_->locked([&] { return impl_->links_opened_; });
}
int DevBackend::links_closed() const {
  return impl_->locked([&] { return impl_->links_closed_; });
}

std::vector<RestRequest> DevBackend::rest_requests() const {
  return impl_->locked([&] { return impl_->rest_; });
}
std::vector<RestRequest> DevBackend::rest_requests(std::string_view prefix) const {
  std::vector<RestRequest> out;
  // Searching backwards from position 0 can only match at the start, which makes this a test for a
  // prefix. It does not stop at a slash: "/api" also matches "/apix".
  for (auto& r : rest_requests())
    if (r.path.rfind(prefix, 0) == 0) out.push_back(std::move(r));
  return out;
}
std::vector<nlohmann::ordered_json> DevBackend::test_logs() const {
  return impl_->locked([&] { return impl_->logs_; });
}
std::vector<nlohmann::ordered_json> DevBackend::test_log_details() const {
  return impl_->locked([&] { return impl_->details_; });
}
std::vector<Upload> DevBackend::uploads() const {
  return impl_->locked([&] { return impl_->uploads_; });
}

void DevBackend::set_global_param(const std::string& project_id, const std::string& key, nlohmann::ordered_json value) {
  impl_->change([&] { impl_->params_.put(project_id, key, std::move(value), impl_->next_id_); });
}
std::optional<nlohmann::ordered_json> DevBackend::global_param(const std::string& project_id,
                                                               const std::string& key) const {
  return impl_->locked([&]() -> std::optional<nlohmann::ordered_json> {
    // The value is copied into the result inside locked, so the caller never holds a pointer into
    // the shared parameters.
    if (auto p = impl_->params_.find(project_id, key)) return p->value;
    return std::nullopt;
  });
}

// This hands out the live object and not a copy, so what the caller does with it goes through
// neither change nor locked.
JmeterPlans& DevBackend::jmeter_plans() { return impl_->jmeter_plans; }

void DevBackend::set_fault(const std::string& path_prefix, Fault fault) {
  impl_->change([&] {
    auto& faults = impl_->faults_;
    // There is one fault per prefix. Setting it again replaces the old one in its place, while a
    // new prefix goes to the end of the list.
    auto it = std::find_if(faults.begin(), faults.end(), [&](const auto& f) { return f.first == path_prefix; });
    if (it != faults.end()) it->second = fault;
    else faults.emplace_back(path_prefix, fault);
  });
}
void DevBackend::clear_faults() {
  impl_->change([&] { impl_->faults_.clear(); });
}

std::string DevBackend::serve_file(const std::string& path, ServedFile file) {
  impl_->served_files_.put(path, std::move(file));
  // The path is joined to the base address as it is, so it has to begin with a slash.
  return http_base_url() + path;
}
void DevBackend::remove_served_file(const std::string& path) { impl_->served_files_.remove(path); }
void DevBackend::set_option_list(const std::string& name, std::vector<std::string> options) {
  impl_->option_lists_.set(name, std::move(options));
}

void DevBackend::add_model_reply(std::string text) {
  impl_->change([&] { impl_->model_replies_.push_back(std::move(text)); });
}
// As with jmeter_plans, the caller gets a reference to the backend's own object, valid only as
// long as the backend exists.
ModelScript& DevBackend::model_script() { return impl_->model_script_; }

void DevBackend::set_model_mode(ModelMode mode, int status) {
  // Mode and status are set in one change, so the two are not published as separate steps.
  impl_->change([&] {
    impl_->model_mode_ = mode;
    impl_->model_status_ = status;
  });
}

nlohmann::ordered_json DevBackend::record() const { return impl_->record(); }
void DevBackend::write_record(const std::filesystem::path& file) const { impl_->write_record(file); }

}  // namespace korvane::devbackend

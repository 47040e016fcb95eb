// The clipboard in a Wayland session. A client may set the selection only while it has the
// keyboard focus, and murmel writes the clipboard when another window has it. So:
//
// - where the compositor offers the data-control protocol (wlroots desktops, KDE), murmel's own
//   connection sets the selection through it and serves the text from a thread of its own until
//   something else is copied;
// - elsewhere `wl-copy` (wl-clipboard) is run as a child: it briefly maps a surface of its own to
//   be given the focus, sets the selection, and stays in the background serving the text (also
//   after murmel has quit).
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/text.h"
#include "base/try.h"
#include "clip/clip_internal.h"
#include "wayland/client.h"
#include "wayland/wlr-data-control-unstable-v1-client.h"

namespace murmel::clip::internal {

namespace {

constexpr const char* kMimeTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                      "STRING", "TEXT"};
// A reader that does not take the text within this time is given up on.
constexpr std::chrono::milliseconds kServeTimeout{2000};

void ServeTo(int fd, const std::string& text) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const auto deadline = std::chrono::steady_clock::now() + kServeTimeout;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = write(fd, text.data() + off, text.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLOUT, 0};
    poll(&p, 1, static_cast<int>(left.count()));
  }
  close(fd);
}

// The selection owner on the data-control protocol: one connection and one thread that runs its
// events and the writers' requests.
class DataControl {
 public:
  static Result<std::unique_ptr<DataControl>> Start() {
    auto conn = TRY(wayland::Connection::Open());
    std::unique_ptr<DataControl> dc(new DataControl(std::move(conn)));
    if (!dc->conn_->Offered("zwlr_data_control_manager_v1")) {
      return Error::New("the compositor offers no data-control protocol");
    }
    wl_seat* seat = dc->conn_->Seat();
    if (!seat) return Error::New("the compositor has no seat");
    dc->manager_ = static_cast<zwlr_data_control_manager_v1*>(
        dc->conn_->Bind(&zwlr_data_control_manager_v1_interface, 1));
    dc->device_ = zwlr_data_control_manager_v1_get_data_device(dc->manager_, seat);
    zwlr_data_control_device_v1_add_listener(dc->device_, &kDeviceListener, dc.get());
    TRY(dc->conn_->Roundtrip());
    dc->wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (dc->wake_ < 0) return Error::FromErrno("eventfd", errno);
    dc->thread_ = std::jthread([d = dc.get()] { d->Run(); });
    return dc;
  }

  ~DataControl() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    if (source_) zwlr_data_control_source_v1_destroy(source_);
    if (device_) zwlr_data_control_device_v1_destroy(device_);
    if (manager_) zwlr_data_control_manager_v1_destroy(manager_);
    if (wake_ >= 0) close(wake_);
  }

  // False once the connection has failed or the device was withdrawn: start a new one.
  bool Alive() {
    std::lock_guard l(mu_);
    return !dead_;
  }

  Error Set(const std::string& text) {
    struct Outcome {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      Error err;
    };
    auto out = std::make_shared<Outcome>();
    {
      std::lock_guard l(mu_);
      if (dead_) return Error::New("the compositor connection was lost");
      jobs_.push_back([this, text, out] {
        Error e = SetOnThread(text);
        std::lock_guard l(out->mu);
        out->err = e;
        out->done = true;
        out->cv.notify_all();
      });
    }
    Wake();
    std::unique_lock l(out->mu);
    if (!out->cv.wait_for(l, kLoopTimeout, [&] { return out->done; })) {
      return Error::New("the compositor did not answer within 5s");
    }
    return out->err;
  }

 private:
  explicit DataControl(std::unique_ptr<wayland::Connection> c) : conn_(std::move(c)) {}

  void Wake() {
    uint64_t one = 1;
    (void)!write(wake_, &one, sizeof one);
  }

  Error SetOnThread(const std::string& text) {
    auto* src = zwlr_data_control_manager_v1_create_data_source(manager_);
    for (const char* mime : kMimeTypes) zwlr_data_control_source_v1_offer(src, mime);
    zwlr_data_control_source_v1_add_listener(src, &kSourceListener, this);
    zwlr_data_control_device_v1_set_selection(device_, src);
    if (source_) zwlr_data_control_source_v1_destroy(source_);
    source_ = src;
    text_ = text;
    if (Error e = conn_->Roundtrip()) {
      MarkDead();
      return e;
    }
    if (finished_) {
      MarkDead();
      return Error::New("the compositor withdrew the clipboard device");
    }
    if (source_ != src) return Error::New("the compositor cancelled the selection at once");
    return {};
  }

  void MarkDead() {
    std::lock_guard l(mu_);
    dead_ = true;
  }

  void Run() {
    wl_display* d = conn_->display();
    for (;;) {
      std::deque<std::function<void()>> jobs;
      {
        std::lock_guard l(mu_);
        if (stopping_) return;
        jobs.swap(jobs_);
      }
      for (auto& job : jobs) job();
      while (wl_display_prepare_read(d) != 0) {
        if (wl_display_dispatch_pending(d) < 0) return MarkDead();
      }
      if (wl_display_flush(d) < 0 && errno != EAGAIN) {
        wl_display_cancel_read(d);
        return MarkDead();
      }
      pollfd fds[2] = {{wl_display_get_fd(d), POLLIN, 0}, {wake_, POLLIN, 0}};
      int r = poll(fds, 2, -1);
      if (r < 0 && errno != EINTR) {
        wl_display_cancel_read(d);
        return MarkDead();
      }
      if (r > 0 && (fds[0].revents & POLLIN)) {
        if (wl_display_read_events(d) < 0) return MarkDead();
      } else {
        wl_display_cancel_read(d);
      }
      if (r > 0 && (fds[0].revents & (POLLERR | POLLHUP))) return MarkDead();
      if (fds[1].revents & POLLIN) {
        uint64_t n;
        (void)!read(wake_, &n, sizeof n);
      }
      if (wl_display_dispatch_pending(d) < 0 || finished_) return MarkDead();
    }
  }

  static void OnSend(void* data, zwlr_data_control_source_v1* src, const char*, int32_t fd) {
    auto* self = static_cast<DataControl*>(data);
    if (src == self->source_) {
      ServeTo(fd, self->text_);
    } else {
      close(fd);
    }
  }
  static void OnCancelled(void* data, zwlr_data_control_source_v1* src) {
    auto* self = static_cast<DataControl*>(data);
    if (src == self->source_) self->source_ = nullptr;
    zwlr_data_control_source_v1_destroy(src);
  }
  static void OnDataOffer(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1* o) {
    zwlr_data_control_offer_v1_destroy(o);  // murmel never reads the clipboard
  }
  static void OnSelection(void*, zwlr_data_control_device_v1*, zwlr_data_control_offer_v1*) {}
  static void OnFinished(void* data, zwlr_data_control_device_v1*) {
    static_cast<DataControl*>(data)->finished_ = true;
  }

  static constexpr zwlr_data_control_source_v1_listener kSourceListener = {OnSend, OnCancelled};
  static constexpr zwlr_data_control_device_v1_listener kDeviceListener = {OnDataOffer, OnSelection,
                                                                           OnFinished, OnSelection};

  std::unique_ptr<wayland::Connection> conn_;
  zwlr_data_control_manager_v1* manager_ = nullptr;
  zwlr_data_control_device_v1* device_ = nullptr;
  // Loop thread only (and Start/the destructor, when the thread does not run):
  zwlr_data_control_source_v1* source_ = nullptr;
  std::string text_;
  bool finished_ = false;

  int wake_ = -1;
  std::mutex mu_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stopping_ = false;                   // guarded by mu_
  bool dead_ = false;                       // guarded by mu_
  std::jthread thread_;
};

Error CopyWithWlCopy(const std::string& text) {
  Process::Options o;
  o.argv = {"wl-copy", "--type", "text/plain;charset=utf-8"};
  o.in = Process::Stdio::Pipe;
  auto p = Process::Start(o);
  if (!p) {
    return Error::Wrap(
        "this desktop lets no program set the clipboard without the focus unless "
        "wl-clipboard is installed",
        p.error());
  }
  Error werr = (*p)->WriteStdin(text);
  (*p)->CloseStdin();
  // wl-copy returns once the selection is set and a background copy of it serves the text.
  auto waited = (*p)->WaitFor(kLoopTimeout);
  if (!waited) {
    (void)(*p)->Kill();
    return Error::New("wl-copy did not set the clipboard within 5s");
  }
  if (*waited) return Error::Wrap("wl-copy", *waited);
  if (werr) return Error::Wrap("wl-copy", werr);
  return {};
}

}  // namespace

std::string_view WaylandMethod() {
  auto offers = wayland::Probe();
  if (!offers) return "none";
  return offers->data_control ? "data-control" : "wl-copy";
}

Error SetTextWayland(const std::string& utf8) {
  static std::mutex mu;
  static std::unique_ptr<DataControl> owner;  // the selection owner, kept for the process's life
  static bool no_data_control = false;
  std::lock_guard l(mu);
  if (!no_data_control) {
    if (owner && !owner->Alive()) owner.reset();
    if (!owner) {
      auto dc = DataControl::Start();
      if (dc) {
        owner = std::move(*dc);
      } else {
        auto offers = TRY(wayland::Probe());
        if (offers.data_control) return dc.error();
        no_data_control = true;
      }
    }
    if (owner) return owner->Set(utf8);
  }
  return CopyWithWlCopy(utf8);
}

}  // namespace murmel::clip::internal

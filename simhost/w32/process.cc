// Scripted child processes and anonymous pipes. A child is not a thread: its output and exit are
// events at a time (start + the script's delay), which the pipe and the wait calls honour.
#include "w32/process.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "simhost/machine/faults.h"
#include "simhost/w32/internal.h"

namespace w32 {
namespace detail {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The shared buffer of one pipe. Write ends count as writers; a child's copy of a write end is a
// timed writer that delivers its bytes and closes at its exit time.
class PipeBuffer {
 public:
  // The capacity limits write() only; a child's timed output is added whole, however long it is.
  explicit PipeBuffer(size_t capacity) : capacity_(capacity) {}

  void add_writer() {
    std::lock_guard<std::mutex> g(mutex_);
    ++writers_;
  }
  // Wakes a blocked reader, which must notice when the last writer has gone.
  void drop_writer() {
    std::lock_guard<std::mutex> g(mutex_);
    --writers_;
    cv_.notify_all();
  }
  // A timed writer is not counted in writers_, but its entry keeps the pipe open just the same:
  // the parent may close its own write end at once and the reader still waits for the child. The
  // notify lets a reader already asleep work out its deadline again.
  void add_timed_writer(Clock::time_point at, std::string bytes) {
    std::lock_guard<std::mutex> g(mutex_);
    timed_.push_back({at, std::move(bytes)});
    cv_.notify_all();
  }
  // Wakes writers waiting for room, which then give up with ERROR_NO_DATA.
  void close_reader() {
    std::lock_guard<std::mutex> g(mutex_);
    reader_open_ = false;
    cv_.notify_all();
  }

  // Returns as soon as there are some bytes, perhaps fewer than asked: with 10 buffered, a read of
  // 4 takes 4 and leaves 6. Each round first moves in the output that is due, then looks for data,
  // and only then for the end of the pipe, so the last bytes are read before the end is reported.
  DWORD read(void* buf, DWORD size, DWORD* done) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      deliver_due();
      if (!data_.empty()) {
        DWORD n = static_cast<DWORD>(std::min<size_t>(size, data_.size()));
        std::copy(data_.begin(), data_.begin() + n, static_cast<char*>(buf));
        data_.erase(data_.begin(), data_.begin() + n);
        *done = n;
        // Taking bytes out makes room, which a blocked writer may be waiting for.
        cv_.notify_all();
        return 0;
      }
      // The end of the pipe: no write end is open and no child still has output to come.
      if (writers_ == 0 && timed_.empty()) return ERROR_BROKEN_PIPE;
      if (size == 0) {
        *done = 0;
        return 0;
      }
      // With a child pending nobody will signal when its time comes, so the wait needs a deadline.
      // Without one, only a notify can change anything.
      if (!timed_.empty()) {
        cv_.wait_until(lock, next_due());
      } else {
        cv_.wait(lock);
      }
    }
  }

  // Blocks until all bytes are in the buffer, going in by pieces: with the capacity at 4096 and
  // the buffer empty, a write of 5000 puts in 4096 and waits for the reader to make room for the
  // other 904. If the reader closes midway, done holds the count already buffered.
  DWORD write(const void* buf, DWORD size, DWORD* done) {
    std::unique_lock<std::mutex> lock(mutex_);
    DWORD total = 0;
    while (total < size) {
      if (!reader_open_) {
        *done = total;
        return ERROR_NO_DATA;
      }
      // Timed output can push the buffer past its capacity; a plain subtraction would then wrap
      // round to a huge unsigned room.
      size_t room = capacity_ > data_.size() ? capacity_ - data_.size() : 0;
      if (room == 0) {
        cv_.wait(lock);
        continue;
      }
      size_t n = std::min<size_t>(room, size - total);
      const char* p = static_cast<const char*>(buf) + total;
      data_.insert(data_.end(), p, p + n);
      total += static_cast<DWORD>(n);
      cv_.notify_all();
    }
    *done = total;
    return 0;
  }

  static constexpr DWORD ERROR_NO_DATA = 232;

 private:
  struct Timed {
    Clock::time_point at;
    std::string bytes;
  };
  // Needs mutex_ held. Entries stand in the order they were added, not by time, so the whole list
  // is scanned; entries due together are appended in that order.
  void deliver_due() {
    auto now = Clock::now();
    for (auto it = timed_.begin(); it != timed_.end();) {
      if (it->at <= now) {
        data_.insert(data_.end(), it->bytes.begin(), it->bytes.end());
        it = timed_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Needs mutex_ held and at least one entry in timed_, since it starts from front().
  Clock::time_point next_due() const {
    auto t = timed_.front().at;
    for (const auto& w : timed_) t = std::min(t, w.at);
    return t;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<char> data_;
  std::deque<Timed> timed_;
  size_t capacity_;
  int writers_ = 0;
  bool reader_open_ = true;
};

// The end closes with the object, in its destructor. The buffer is shared, so either end may go
// first.
class PipeRead : public Object {
 public:
  explicit PipeRead(std::shared_ptr<PipeBuffer> b) : buffer_(std::move(b)) {}
  ~PipeRead() override { buffer_->close_reader(); }
  const char* kind() const override { return "pipe"; }
  DWORD file_type() const override { return FILE_TYPE_PIPE; }
  DWORD read(void* buf, DWORD size, DWORD* done, const uint64_t*) override {
    return buffer_->read(buf, size, done);
  }

 private:
  std::shared_ptr<PipeBuffer> buffer_;
};

// Counts as one writer for the object's lifetime, however many references to the object there are.
// The reader sees the end of the pipe only after this object is destroyed.
class PipeWrite : public Object {
 public:
  explicit PipeWrite(std::shared_ptr<PipeBuffer> b) : buffer_(std::move(b)) {
    buffer_->add_writer();
  }
  ~PipeWrite() override { buffer_->drop_writer(); }
  const char* kind() const override { return "pipe"; }
  DWORD file_type() const override { return FILE_TYPE_PIPE; }
  DWORD write(const void* buf, DWORD size, DWORD* done, const uint64_t*) override {
    return buffer_->write(buf, size, done);
  }
  // Lets CreateProcessA attach a child's output as a timed writer.
  PipeBuffer& buffer() { return *buffer_; }

 private:
  std::shared_ptr<PipeBuffer> buffer_;
};

// Fixed when the child is created and shared by its process and thread objects, so both are
// signalled at the same moment and no lock is needed.
struct ChildState {
  Clock::time_point exit_at;
  DWORD exit_code;
};

// A process or its primary thread: signalled at the child's exit time.
class Child : public Object {
 public:
  // Keeps the pointer, not a copy, so kind must outlive the object; the callers pass string
  // literals.
  Child(std::shared_ptr<const ChildState> s, const char* kind)
      : state_(std::move(s)), kind_(kind) {}
  const char* kind() const override { return kind_; }
  // The exit time is known in advance, so waiting is just sleeping. For a child that ends in 500
  // ms, a timeout of 200 sleeps 200 and gives WAIT_TIMEOUT, while 800 sleeps 500 and gives
  // WAIT_OBJECT_0. INFINITE is tested first so that it is not taken for a number of milliseconds.
  DWORD wait(DWORD timeout_ms, DWORD*) override {
    auto now = Clock::now();
    if (now >= state_->exit_at) return WAIT_OBJECT_0;
    if (timeout_ms != INFINITE && now + std::chrono::milliseconds(timeout_ms) < state_->exit_at) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
      return WAIT_TIMEOUT;
    }
    std::this_thread::sleep_until(state_->exit_at);
    return WAIT_OBJECT_0;
  }
  bool exited() const { return Clock::now() >= state_->exit_at; }
  DWORD exit_code() const { return state_->exit_code; }

 private:
  std::shared_ptr<const ChildState> state_;
  const char* kind_;
};

// Process and thread ids come from this one counter: the first child gets 4000 and 4004, the next
// 4008 and 4012 when calls do not overlap. They are not Linux process ids.
std::atomic<DWORD> next_pid{4000};

// The first matching entry wins, so a broad pattern listed early hides later ones. The result
// points into the machine's configuration and is valid only as long as that is.
const simhost::CommandConfig* find_command(const simhost::Machine& m, const std::string& line) {
  for (const auto& c : m.host().commands)
    if (simhost::glob_match(c.match, line)) return &c;
  return nullptr;
}

}  // namespace
}  // namespace detail

using namespace detail;

// Works without a machine too; only the journal and the injected faults depend on one.
BOOL CreatePipe(PHANDLE read_end, PHANDLE write_end, LPSECURITY_ATTRIBUTES attributes, DWORD size) {
  if (!read_end || !write_end) return fail(ERROR_NOACCESS);
  auto m = machine();
  if (attributes && attributes->nLength != sizeof(SECURITY_ATTRIBUTES)) {
    if (m)
      m->journal().record_violation("CreatePipe", {{"nLength", attributes->nLength}},
                                    {{"error", ERROR_INVALID_PARAMETER}},
                                    "SECURITY_ATTRIBUTES.nLength is not 24");
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (m) {
    if (auto hit = simhost::hit_fault(*m, "CreatePipe", "")) {
      record(m.get(), "CreatePipe", {{"size", size}}, {{"error", hit->error}});
      return fail(hit->error);
    }
  }
  bool inherit = attributes && attributes->bInheritHandle;
  // A size of 0 asks for the default, here 4096 bytes.
  auto buffer = std::make_shared<PipeBuffer>(size ? size : 4096);
  *read_end = add_handle(std::make_shared<PipeRead>(buffer), inherit);
  *write_end = add_handle(std::make_shared<PipeWrite>(buffer), inherit);
  if (m)
    record(m.get(), "CreatePipe", {{"size", size}, {"inherit", inherit}},
           {{"read", handle_text(*read_end)}, {"write", handle_text(*write_end)}});
  return TRUE;
}

// Starts no real process: the command line is looked up among the host's scripts, and the script's
// delay, output and exit code make up the child. The handles are filled in only after the checks,
// faults and lookup have passed.
BOOL CreateProcessA(LPCSTR application, LPSTR command_line,
                    LPSECURITY_ATTRIBUTES process_attributes, LPSECURITY_ATTRIBUTES,
                    BOOL inherit_handles, DWORD creation_flags, LPVOID, LPCSTR current_directory,
                    LPSTARTUPINFOA startup, LPPROCESS_INFORMATION info) {
  auto m = machine();
  if (!m) return fail(ERROR_NOT_READY);
  if (!startup || !info || (!application && !command_line)) return fail(ERROR_INVALID_PARAMETER);
  // The command line is what scripts and faults match; the application name stands in only when
  // there is none.
  const std::string line = command_line ? command_line : application;
  json args = {{"command_line", line},
               {"inherit_handles", inherit_handles != 0},
               {"creation_flags", creation_flags},
               {"startup_flags", startup->dwFlags}};
  if (application) args["application"] = application;
  if (current_directory) args["current_directory"] = current_directory;
  // Journals the refused call with its arguments before failing. The two size checks below do not
  // use it, because record_violation makes the journal entry there.
  auto refuse = [&](DWORD error) {
    record(m.get(), "CreateProcessA", args, {{"error", error}});
    return fail(error);
  };
  if (startup->cb != sizeof(STARTUPINFOA)) {
    m->journal().record_violation("CreateProcessA", args, {{"error", ERROR_INVALID_PARAMETER}},
                                  "STARTUPINFOA.cb is not 104");
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (process_attributes && process_attributes->nLength != sizeof(SECURITY_ATTRIBUTES)) {
    m->journal().record_violation("CreateProcessA", args, {{"error", ERROR_INVALID_PARAMETER}},
                                  "SECURITY_ATTRIBUTES.nLength is not 24");
    return fail(ERROR_INVALID_PARAMETER);
  }
  if (auto hit = simhost::hit_fault(*m, "CreateProcessA", line)) return refuse(hit->error);
  // The "command" fault is shared with crt_system, so one setting can hit a command whichever way
  // it is run.
  if (auto hit = simhost::hit_fault(*m, "command", line)) return refuse(hit->error);
  const simhost::CommandConfig* script = find_command(*m, line);
  if (!script) return refuse(ERROR_FILE_NOT_FOUND);

  // Where the child's standard output goes.
  std::shared_ptr<Object> out;
  if (startup->dwFlags & STARTF_USESTDHANDLES) {
    auto e = find_handle(startup->hStdOutput);
    // An explicit handle reaches the child only if it is inheritable and the call allows
    // inheritance. Otherwise out stays empty, the output is dropped and the journal says "none".
    if (e && e->inheritable && inherit_handles) out = e->object;
  } else if (auto e = find_handle(GetStdHandle(STD_OUTPUT_HANDLE))) {
    out = e->object;
  }
  auto state = std::make_shared<ChildState>(
      ChildState{std::chrono::steady_clock::now() + std::chrono::milliseconds(script->delay_ms),
                 script->exit_code});
  if (out) {
    // The pipe gets the output at the exit time. The entry is added before this call returns, so
    // the caller can close its write end straight away without ending the pipe early.
    if (auto* pipe = dynamic_cast<PipeWrite*>(out.get())) {
      pipe->buffer().add_timed_writer(state->exit_at, script->output);
    } else {
      // Other objects take the output at once, before the child's exit time, and the result of the
      // write is not looked at.
      DWORD done = 0;
      out->write(script->output.data(), static_cast<DWORD>(script->output.size()), &done, nullptr);
    }
  }
  info->hProcess = add_handle(std::make_shared<Child>(state, "process"));
  info->hThread = add_handle(std::make_shared<Child>(state, "thread"));
  info->dwProcessId = next_pid.fetch_add(4);
  info->dwThreadId = next_pid.fetch_add(4);
  record(m.get(), "CreateProcessA", args,
         {{"pid", info->dwProcessId},
          {"exit_code", script->exit_code},
          {"delay_ms", script->delay_ms},
          {"output_to", out ? out->kind() : "none"}});
  return TRUE;
}

// How to wait is left to the object. The last error is set only for WAIT_FAILED; a timeout is an
// ordinary result and leaves it alone.
DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
  auto e = find_handle(object);
  if (!e) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  DWORD error = 0;
  DWORD r = e->object->wait(milliseconds, &error);
  if (r == WAIT_FAILED) SetLastError(error);
  return r;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
  if (const auto pid = opened_process_id(process)) {
    // A process opened by its id (OpenProcess): STILL_ACTIVE while it runs. Linux keeps the exit
    // status of a process for its parent alone, so that of another process that has ended is
    // not known here: the call fails with ERROR_ACCESS_DENIED.
    if (!exit_code) return fail(ERROR_NOACCESS);
    if (!process_runs(*pid)) return fail(ERROR_ACCESS_DENIED);
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  // Thread handles are Child objects as well, so the type alone is not enough and the kind is
  // compared too.
  auto child = find_as<Child>(process);
  if (!child || std::string(child->kind()) != "process") return fail(ERROR_INVALID_HANDLE);
  if (!exit_code) return fail(ERROR_NOACCESS);
  *exit_code = child->exited() ? child->exit_code() : STILL_ACTIVE;
  return TRUE;
}

DWORD GetCurrentProcessId() {
  return static_cast<DWORD>(::getpid());
}

void Sleep(DWORD milliseconds) {
  // INFINITE must not return, whereas taken as a number it would end after about 49.7 days.
  if (milliseconds == INFINITE) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Runs a script in the calling thread, which sleeps for the whole delay; the script's output is
// not written anywhere. No machine or an injected fault gives -1. An unmatched command gives 1,
// where CreateProcessA would fail with ERROR_FILE_NOT_FOUND.
int crt_system(const char* command) {
  // By the C standard a null command asks whether a command processor exists; nonzero means yes.
  if (!command) return 1;
  auto m = machine();
  if (!m) return -1;
  const std::string line = command;
  if (auto hit = simhost::hit_fault(*m, "command", line)) {
    record(m.get(), "system", {{"command", line}}, {{"error", hit->error}});
    return -1;
  }
  const simhost::CommandConfig* script = find_command(*m, line);
  if (!script) {
    record(m.get(), "system", {{"command", line}}, {{"exit_code", 1}, {"matched", false}});
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(script->delay_ms));
  record(m.get(), "system", {{"command", line}},
         {{"exit_code", script->exit_code}, {"matched", true}});
  return static_cast<int>(script->exit_code);
}

}  // namespace w32

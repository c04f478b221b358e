#include "fake_plctag/fake_plctag.hpp"

#include <cfloat>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>

namespace morvane::testkit {

namespace {

using Clock = std::chrono::steady_clock;

enum class Op { None, Create, Read, Write };

struct Handle {
  int32_t id = 0;
  std::string name;
  plctag::PlcTagCallback cb = nullptr;
  void* userdata = nullptr;
  std::vector<uint8_t> buf;
  int status = PLCTAG_STATUS_PENDING;
  bool created = false;
  Op op = Op::None;
  std::optional<Clock::time_point> due;  // nullopt while op != None: never
  uint64_t op_seq = 0;
};

struct Event {
  plctag::PlcTagCallback cb;
  int32_t id;
  int event;
  int status;
  void* userdata;
};

std::string name_of(const std::string& attrs) {
  size_t pos = 0;
  while (pos <= attrs.size()) {
    size_t amp = attrs.find('&', pos);
    if (amp == std::string::npos) amp = attrs.size();
    std::string pair = attrs.substr(pos, amp - pos);
    if (pair.rfind("name=", 0) == 0) return pair.substr(5);
    pos = amp + 1;
  }
  return {};
}

const char* status_name(int s) {
  static const char* const kNames[] = {
      "PLCTAG_STATUS_OK",        "PLCTAG_ERR_ABORT",         "PLCTAG_ERR_BAD_CONFIG",   "PLCTAG_ERR_BAD_CONNECTION",
      "PLCTAG_ERR_BAD_DATA",     "PLCTAG_ERR_BAD_DEVICE",    "PLCTAG_ERR_BAD_GATEWAY",  "PLCTAG_ERR_BAD_PARAM",
      "PLCTAG_ERR_BAD_REPLY",    "PLCTAG_ERR_BAD_STATUS",    "PLCTAG_ERR_CLOSE",        "PLCTAG_ERR_CREATE",
      "PLCTAG_ERR_DUPLICATE",    "PLCTAG_ERR_ENCODE",        "PLCTAG_ERR_MUTEX_DESTROY", "PLCTAG_ERR_MUTEX_INIT",
      "PLCTAG_ERR_MUTEX_LOCK",   "PLCTAG_ERR_MUTEX_UNLOCK",  "PLCTAG_ERR_NOT_ALLOWED",  "PLCTAG_ERR_NOT_FOUND",
      "PLCTAG_ERR_NOT_IMPLEMENTED", "PLCTAG_ERR_NO_DATA",    "PLCTAG_ERR_NO_MATCH",     "PLCTAG_ERR_NO_MEM",
      "PLCTAG_ERR_NO_RESOURCES", "PLCTAG_ERR_NULL_PTR",      "PLCTAG_ERR_OPEN",         "PLCTAG_ERR_OUT_OF_BOUNDS",
      "PLCTAG_ERR_READ",         "PLCTAG_ERR_REMOTE_ERR",    "PLCTAG_ERR_THREAD_CREATE", "PLCTAG_ERR_THREAD_JOIN",
      "PLCTAG_ERR_TIMEOUT",      "PLCTAG_ERR_TOO_LARGE",     "PLCTAG_ERR_TOO_SMALL",    "PLCTAG_ERR_UNSUPPORTED",
      "PLCTAG_ERR_WINSOCK",      "PLCTAG_ERR_WRITE",         "PLCTAG_ERR_PARTIAL",      "PLCTAG_ERR_BUSY"};
  if (s == PLCTAG_STATUS_PENDING) return "PLCTAG_STATUS_PENDING";
  if (s <= 0 && s >= -39) return kNames[-s];
  return "Unknown error.";
}

}  // namespace

struct FakePlctag::Impl {
  // Callbacks run under cb_m (recursive: API calls made from a callback re-enter), taken before m.
  std::recursive_mutex cb_m;
  std::mutex m;
  std::condition_variable_any cv;
  std::map<int32_t, Handle> handles;
  std::map<std::string, std::vector<uint8_t>> plc;
  std::map<std::string, FakeTagScript> scripts;
  int32_t next_id = 1;
  std::vector<std::string> attributes, aborted, destroyed;
  std::vector<std::pair<std::string, int>> set_sizes;
  std::vector<FakeWrite> writes;
  std::map<std::string, int> reads;
  std::map<std::string, int> write_starts;
  bool stop = false;
  std::thread worker;

  FakeTagScript script(const std::string& name) {
    auto it = scripts.find(name);
    return it == scripts.end() ? FakeTagScript{} : it->second;
  }
  bool zero_terminated(const Handle& h) {
    auto s = script(h.name);
    if (s.zero_terminated_strings) return *s.zero_terminated_strings;
    return h.name.find("@udt/") != std::string::npos;
  }

  static std::optional<Clock::time_point> due_after(const FakeDelay& d) {
    if (!d) return std::nullopt;
    return Clock::now() + *d;
  }

  void fire(std::vector<Event>& evs) {
    for (auto& e : evs)
      if (e.cb) e.cb(e.id, e.event, e.status, e.userdata);
    evs.clear();
  }

  // Completes the handle's operation; called with m held, returns the events to fire.
  void complete(Handle& h, std::vector<Event>& evs) {
    auto s = script(h.name);
    Op op = h.op;
    h.op = Op::None;
    h.due.reset();
    switch (op) {
      case Op::Create:
        h.created = true;
        h.status = s.create_status;
        if (s.create_status == PLCTAG_STATUS_OK) h.buf = plc[h.name];
        evs.push_back({h.cb, h.id, PLCTAG_EVENT_CREATED, h.status, h.userdata});
        break;
      case Op::Read:
        h.status = s.read_status;
        if (s.read_status == PLCTAG_STATUS_OK) h.buf = plc[h.name];
        evs.push_back({h.cb, h.id, PLCTAG_EVENT_READ_COMPLETED, h.status, h.userdata});
        break;
      case Op::Write:
        h.status = s.write_status;
        if (s.write_status == PLCTAG_STATUS_OK) {
          plc[h.name] = h.buf;
          writes.push_back({h.name, h.buf});
        }
        evs.push_back({h.cb, h.id, PLCTAG_EVENT_WRITE_COMPLETED, h.status, h.userdata});
        break;
      case Op::None: break;
    }
  }

  void run() {
    std::unique_lock cb(cb_m);
    std::vector<Event> evs;
    for (;;) {
      {
        std::unique_lock lk(m);
        if (stop) return;
        std::optional<Clock::time_point> next;
        auto now = Clock::now();
        for (auto& [id, h] : handles) {
          if (h.op == Op::None || !h.due) continue;
          if (*h.due <= now) complete(h, evs);
          else if (!next || *h.due < *next) next = h.due;
        }
        if (evs.empty()) {
          cb.unlock();
          if (next) cv.wait_until(lk, *next);
          else cv.wait(lk);
          lk.unlock();
          cb.lock();
          continue;
        }
      }
      fire(evs);
    }
  }

  Handle* find(int32_t id) {
    auto it = handles.find(id);
    return it == handles.end() ? nullptr : &it->second;
  }

  template <class T>
  T get(int32_t id, int offset, T marker) {
    std::lock_guard lk(m);
    Handle* h = find(id);
    if (!h) return marker;
    auto s = script(h->name);
    if (offset < 0 || static_cast<size_t>(offset) + sizeof(T) > h->buf.size()) {
      h->status = PLCTAG_ERR_OUT_OF_BOUNDS;
      return marker;
    }
    if (s.fail_getters_from && offset >= *s.fail_getters_from) {
      h->status = s.getter_fail_status;
      return marker;
    }
    T v;
    std::memcpy(&v, h->buf.data() + offset, sizeof(T));
    h->status = PLCTAG_STATUS_OK;
    return v;
  }

  template <class T>
  int set(int32_t id, int offset, T v) {
    std::lock_guard lk(m);
    Handle* h = find(id);
    if (!h) return PLCTAG_ERR_NOT_FOUND;
    auto s = script(h->name);
    if (s.setter_result != PLCTAG_STATUS_OK) return s.setter_result;
    if (offset < 0 || static_cast<size_t>(offset) + sizeof(T) > h->buf.size()) return PLCTAG_ERR_OUT_OF_BOUNDS;
    std::memcpy(h->buf.data() + offset, &v, sizeof(T));
    return PLCTAG_STATUS_OK;
  }
};

// The C entry points of the table; each reaches the singleton.
namespace {
FakePlctag::Impl* g_impl = nullptr;

int32_t f_create_ex(const char* attrs, plctag::PlcTagCallback cb, void* ud, int) {
  auto& im = *g_impl;
  std::lock_guard cb_lock(im.cb_m);
  std::unique_lock lk(im.m);
  std::string a = attrs ? attrs : "";
  im.attributes.push_back(a);
  std::string name = name_of(a);
  auto s = im.script(name);
  if (s.create_result < 0) return s.create_result;
  Handle h;
  h.id = im.next_id++;
  h.name = name;
  h.cb = cb;
  h.userdata = ud;
  h.op = Op::Create;
  h.due = FakePlctag::Impl::due_after(s.create_delay);
  int32_t id = h.id;
  im.handles.emplace(id, std::move(h));
  im.cv.notify_all();
  return id;
}

int f_destroy(int32_t id) {
  auto& im = *g_impl;
  if (id <= 0) return PLCTAG_ERR_NULL_PTR;
  std::lock_guard cb_lock(im.cb_m);
  std::vector<Event> evs;
  {
    std::lock_guard lk(im.m);
    Handle* h = im.find(id);
    if (!h) return PLCTAG_ERR_NOT_FOUND;
    im.destroyed.push_back(h->name);
    evs.push_back({h->cb, id, PLCTAG_EVENT_DESTROYED, PLCTAG_STATUS_OK, h->userdata});
    im.handles.erase(id);
  }
  im.fire(evs);
  return PLCTAG_STATUS_OK;
}

int f_abort(int32_t id) {
  auto& im = *g_impl;
  std::lock_guard cb_lock(im.cb_m);
  std::vector<Event> evs;
  {
    std::lock_guard lk(im.m);
    Handle* h = im.find(id);
    if (!h) return PLCTAG_ERR_NOT_FOUND;
    im.aborted.push_back(h->name);
    if (h->op == Op::Read || h->op == Op::Write) {
      h->op = Op::None;
      h->due.reset();
      h->status = PLCTAG_ERR_ABORT;
      evs.push_back({h->cb, id, PLCTAG_EVENT_ABORTED, PLCTAG_ERR_ABORT, h->userdata});
    }
  }
  im.fire(evs);
  return PLCTAG_STATUS_OK;
}

int start(int32_t id, Op op) {
  auto& im = *g_impl;
  std::lock_guard cb_lock(im.cb_m);
  std::vector<Event> evs;
  int rc = PLCTAG_STATUS_PENDING;
  {
    std::lock_guard lk(im.m);
    Handle* h = im.find(id);
    if (!h) return PLCTAG_ERR_NOT_FOUND;
    if (!h->created || h->op != Op::None) return PLCTAG_ERR_BUSY;
    auto s = im.script(h->name);
    if (op == Op::Read) {
      im.reads[h->name]++;
      if (s.read_start_result != PLCTAG_STATUS_PENDING) return s.read_start_result;
    } else {
      im.write_starts[h->name]++;
    }
    h->op = op;
    h->due = FakePlctag::Impl::due_after(op == Op::Read ? s.read_delay : s.write_delay);
    h->status = PLCTAG_STATUS_PENDING;
    evs.push_back({h->cb, id, op == Op::Read ? PLCTAG_EVENT_READ_STARTED : PLCTAG_EVENT_WRITE_STARTED,
                   PLCTAG_STATUS_OK, h->userdata});
    im.cv.notify_all();
  }
  im.fire(evs);
  return rc;
}

int f_read(int32_t id, int) { return start(id, Op::Read); }
int f_write(int32_t id, int) { return start(id, Op::Write); }

int f_status(int32_t id) {
  auto& im = *g_impl;
  std::lock_guard lk(im.m);
  Handle* h = im.find(id);
  return h ? h->status : PLCTAG_ERR_NOT_FOUND;
}

const char* f_decode_error(int s) { return status_name(s); }

int f_get_size(int32_t id) {
  auto& im = *g_impl;
  std::lock_guard lk(im.m);
  Handle* h = im.find(id);
  return h ? static_cast<int>(h->buf.size()) : PLCTAG_ERR_NOT_FOUND;
}

int f_set_size(int32_t id, int size) {
  auto& im = *g_impl;
  std::lock_guard lk(im.m);
  Handle* h = im.find(id);
  if (!h) return PLCTAG_ERR_NOT_FOUND;
  im.set_sizes.emplace_back(h->name, size);
  if (size < 0) return PLCTAG_ERR_BAD_PARAM;
  int old = static_cast<int>(h->buf.size());
  h->buf.resize(static_cast<size_t>(size), 0);
  return old;
}

uint8_t f_get_uint8(int32_t t, int o) { return g_impl->get<uint8_t>(t, o, UINT8_MAX); }
int8_t f_get_int8(int32_t t, int o) { return g_impl->get<int8_t>(t, o, INT8_MIN); }
uint16_t f_get_uint16(int32_t t, int o) { return g_impl->get<uint16_t>(t, o, UINT16_MAX); }
int16_t f_get_int16(int32_t t, int o) { return g_impl->get<int16_t>(t, o, INT16_MIN); }
uint32_t f_get_uint32(int32_t t, int o) { return g_impl->get<uint32_t>(t, o, UINT32_MAX); }
int32_t f_get_int32(int32_t t, int o) { return g_impl->get<int32_t>(t, o, INT32_MIN); }
uint64_t f_get_uint64(int32_t t, int o) { return g_impl->get<uint64_t>(t, o, UINT64_MAX); }
int64_t f_get_int64(int32_t t, int o) { return g_impl->get<int64_t>(t, o, INT64_MIN); }
float f_get_float32(int32_t t, int o) { return g_impl->get<float>(t, o, FLT_MIN); }
double f_get_float64(int32_t t, int o) { return g_impl->get<double>(t, o, DBL_MIN); }

int f_set_uint8(int32_t t, int o, uint8_t v) { return g_impl->set(t, o, v); }
int f_set_int8(int32_t t, int o, int8_t v) { return g_impl->set(t, o, v); }
int f_set_uint16(int32_t t, int o, uint16_t v) { return g_impl->set(t, o, v); }
int f_set_int16(int32_t t, int o, int16_t v) { return g_impl->set(t, o, v); }
int f_set_uint32(int32_t t, int o, uint32_t v) { return g_impl->set(t, o, v); }
int f_set_int32(int32_t t, int o, int32_t v) { return g_impl->set(t, o, v); }
int f_set_uint64(int32_t t, int o, uint64_t v) { return g_impl->set(t, o, v); }
int f_set_int64(int32_t t, int o, int64_t v) { return g_impl->set(t, o, v); }
int f_set_float32(int32_t t, int o, float v) { return g_impl->set(t, o, v); }
int f_set_float64(int32_t t, int o, double v) { return g_impl->set(t, o, v); }

int raw(int32_t id, int offset, uint8_t* buf, int len, bool to_tag) {
  auto& im = *g_impl;
  std::lock_guard lk(im.m);
  Handle* h = im.find(id);
  if (!h) return PLCTAG_ERR_NOT_FOUND;
  if (!buf) return PLCTAG_ERR_NULL_PTR;
  if (len <= 0) return PLCTAG_ERR_BAD_PARAM;
  if (to_tag && im.script(h->name).setter_result != PLCTAG_STATUS_OK) return im.script(h->name).setter_result;
  if (offset < 0 || static_cast<size_t>(offset) + static_cast<size_t>(len) > h->buf.size()) {
    h->status = PLCTAG_ERR_OUT_OF_BOUNDS;
    return PLCTAG_ERR_OUT_OF_BOUNDS;
  }
  if (to_tag) std::memcpy(h->buf.data() + offset, buf, static_cast<size_t>(len));
  else std::memcpy(buf, h->buf.data() + offset, static_cast<size_t>(len));
  h->status = PLCTAG_STATUS_OK;
  return PLCTAG_STATUS_OK;
}
int f_get_raw(int32_t t, int o, uint8_t* b, int l) { return raw(t, o, b, l, false); }
int f_set_raw(int32_t t, int o, uint8_t* b, int l) { return raw(t, o, b, l, true); }

// String layout of a handle at an offset: (data offset, length, total length) or a status.
struct StrInfo {
  int status;
  size_t data;
  size_t len;
  size_t total;
};
StrInfo str_info(Handle& h, bool zt, int offset) {
  if (offset < 0 || static_cast<size_t>(offset) >= h.buf.size()) return {PLCTAG_ERR_OUT_OF_BOUNDS, 0, 0, 0};
  size_t o = static_cast<size_t>(offset);
  if (zt) {
    size_t n = 0;
    while (o + n < h.buf.size() && h.buf[o + n] != 0) ++n;
    return {PLCTAG_STATUS_OK, o, n, n + 1};
  }
  if (o + 2 > h.buf.size()) return {PLCTAG_ERR_OUT_OF_BOUNDS, 0, 0, 0};
  size_t n = static_cast<size_t>(h.buf[o]) | (static_cast<size_t>(h.buf[o + 1]) << 8);
  return {PLCTAG_STATUS_OK, o + 2, n, n + 2};
}

int f_get_string_length(int32_t id, int offset) {
  auto& im = *g_impl;
  std::lock_guard lk(im.m);
  Handle* h = im.find(id);
  if (!h) return PLCTAG_ERR_NOT_FOUND;
  auto i = str_info(*h, im.zero_terminated(*h), offset);
  return i.status != PLCTAG_STATUS_OK ? i.status : static_cast<int>(i.len);
}
int f_get_string_total_length(int32_t id, int offset) {
  auto& im = *g_impl;
  std::lock_guard lk(im.m);
  Handle* h = im.find(id);
  if (!h) return PLCTAG_ERR_NOT_FOUND;
  auto i = str_info(*h, im.zero_terminated(*h), offset);
  return i.status != PLCTAG_STATUS_OK ? i.status : static_cast<int>(i.total);
}
int f_get_string(int32_t id, int offset, char* buf, int len) {
  auto& im = *g_impl;
  std::lock_guard lk(im.m);
  Handle* h = im.find(id);
  if (!h) return PLCTAG_ERR_NOT_FOUND;
  if (!buf) return PLCTAG_ERR_NULL_PTR;
  auto i = str_info(*h, im.zero_terminated(*h), offset);
  if (i.status != PLCTAG_STATUS_OK) return i.status;
  if (len > 0) std::memset(buf, 0, static_cast<size_t>(len));
  size_t n = std::min(i.len, len > 0 ? static_cast<size_t>(len) : size_t{0});
  n = std::min(n, h->buf.size() - std::min(h->buf.size(), i.data));
  if (n > 0) std::memcpy(buf, h->buf.data() + i.data, n);
  return PLCTAG_STATUS_OK;
}

}  // namespace

FakePlctag::FakePlctag() : impl_(new Impl) {
  g_impl = impl_;
  impl_->worker = std::thread([im = impl_] { im->run(); });
}

FakePlctag::~FakePlctag() {
  {
    std::lock_guard lk(impl_->m);
    impl_->stop = true;
  }
  impl_->cv.notify_all();
  impl_->worker.join();
  g_impl = nullptr;
  delete impl_;
}

FakePlctag& FakePlctag::instance() {
  static FakePlctag fake;
  return fake;
}

const plctag::PlcTagApi& FakePlctag::api() {
  instance();
  static const plctag::PlcTagApi table{
      f_create_ex,   f_destroy,     f_abort,         f_read,          f_write,         f_status,
      f_decode_error, f_get_size,   f_set_size,      f_get_uint8,     f_get_int8,      f_get_uint16,
      f_get_int16,   f_get_uint32,  f_get_int32,     f_get_uint64,    f_get_int64,     f_get_float32,
      f_get_float64, f_set_uint8,   f_set_int8,      f_set_uint16,    f_set_int16,     f_set_uint32,
      f_set_int32,   f_set_uint64,  f_set_int64,     f_set_float32,   f_set_float64,   f_get_raw,
      f_set_raw,     f_get_string,  f_get_string_length, f_get_string_total_length,
  };
  return table;
}

void FakePlctag::reset() {
  std::lock_guard cb(impl_->cb_m);
  std::lock_guard lk(impl_->m);
  impl_->handles.clear();
  impl_->plc.clear();
  impl_->scripts.clear();
  impl_->attributes.clear();
  impl_->aborted.clear();
  impl_->destroyed.clear();
  impl_->set_sizes.clear();
  impl_->writes.clear();
  impl_->reads.clear();
  impl_->write_starts.clear();
}

void FakePlctag::set_data(const std::string& name, std::vector<uint8_t> bytes) {
  std::lock_guard lk(impl_->m);
  impl_->plc[name] = std::move(bytes);
}
std::vector<uint8_t> FakePlctag::data(const std::string& name) {
  std::lock_guard lk(impl_->m);
  return impl_->plc[name];
}
void FakePlctag::set_script(const std::string& name, FakeTagScript script) {
  std::lock_guard lk(impl_->m);
  impl_->scripts[name] = script;
}
int32_t FakePlctag::open_buffer(const std::string& name, std::vector<uint8_t> bytes, FakeTagScript script) {
  std::lock_guard lk(impl_->m);
  impl_->scripts[name] = script;
  Handle h;
  h.id = impl_->next_id++;
  h.name = name;
  h.created = true;
  h.status = PLCTAG_STATUS_OK;
  h.buf = std::move(bytes);
  const int32_t id = h.id;
  impl_->handles.emplace(id, std::move(h));
  return id;
}

void FakePlctag::complete_pending(const std::string& name) {
  {
    std::lock_guard lk(impl_->m);
    for (auto& [id, h] : impl_->handles)
      if (h.name == name && (h.op == Op::Read || h.op == Op::Write)) h.due = Clock::now();
  }
  impl_->cv.notify_all();
}

std::vector<std::string> FakePlctag::attributes() {
  std::lock_guard lk(impl_->m);
  return impl_->attributes;
}
std::vector<std::string> FakePlctag::aborted() {
  std::lock_guard lk(impl_->m);
  return impl_->aborted;
}
std::vector<std::string> FakePlctag::destroyed() {
  std::lock_guard lk(impl_->m);
  return impl_->destroyed;
}
std::vector<std::pair<std::string, int>> FakePlctag::set_size_calls() {
  std::lock_guard lk(impl_->m);
  return impl_->set_sizes;
}
std::vector<FakeWrite> FakePlctag::writes() {
  std::lock_guard lk(impl_->m);
  return impl_->writes;
}
int FakePlctag::reads_started(const std::string& name) {
  std::lock_guard lk(impl_->m);
  return impl_->reads[name];
}
int FakePlctag::writes_started(const std::string& name) {
  std::lock_guard lk(impl_->m);
  return impl_->write_starts[name];
}
size_t FakePlctag::open_handles() {
  std::lock_guard lk(impl_->m);
  return impl_->handles.size();
}
bool FakePlctag::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

}  // namespace morvane::testkit

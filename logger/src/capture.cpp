#include "logger/capture.hpp"

#include "logger/render.hpp"

namespace morvane::log {

bool CapturedEvent::has_field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.first == name) return true;
  return false;
}

std::string CapturedEvent::field(std::string_view name) const {
  for (const auto& f : fields)
    if (f.first == name) return f.second;
  return {};
}

ScopedCapture::ScopedCapture(Level min_level) : min_level_(static_cast<std::uint8_t>(min_level)) {
  add_sink(this);
}

ScopedCapture::~ScopedCapture() { remove_sink(this); }

void ScopedCapture::on_event(const EventView& ev) {
  CapturedEvent c;
  c.level = ev.level;
  c.target = std::string(ev.target.name());
  c.component = component_text(ev.span);
  if (ev.message) c.message = std::string(*ev.message);
  for (const Field& f : ev.fields) {
    std::string v;
    append_value(v, f.value);
    if (!ev.message && f.name == "message") {
      c.message = std::move(v);
      continue;
    }
    bool replaced = false;
    for (auto& e : c.fields) {
      if (e.first == f.name) {
        e.second = v;
        replaced = true;
      }
    }
    if (!replaced) c.fields.emplace_back(std::string(f.name), std::move(v));
  }
  c.text = format_event_fields(ev.message, ev.fields);
  {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(c));
  }
  cv_.notify_all();
}

std::vector<CapturedEvent> ScopedCapture::events() const {
  std::lock_guard lk(mu_);
  return events_;
}

std::size_t ScopedCapture::count(std::string_view message) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& e : events_)
    if (e.message && *e.message == message) ++n;
  return n;
}

void ScopedCapture::clear() {
  std::lock_guard lk(mu_);
  events_.clear();
}

bool ScopedCapture::wait_for(std::string_view message, std::chrono::milliseconds limit) const {
  return wait_until(
      [&](const std::vector<CapturedEvent>& evs) {
        for (const auto& e : evs)
          if (e.message && *e.message == message) return true;
        return false;
      },
      limit);
}

bool ScopedCapture::wait_until(const std::function<bool(const std::vector<CapturedEvent>&)>& pred,
                               std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return pred(events_); });
}

}  // namespace morvane::log

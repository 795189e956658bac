#include "qel_support/event_log.h"

#include <memory>

namespace qel_support::event_log {
namespace {

Recorder& recorder_slot() {
  static Recorder slot;
  return slot;
}

}  // namespace

void install_recorder(Recorder recorder) { recorder_slot() = std::move(recorder); }

void remove_recorder() { recorder_slot() = nullptr; }

bool enabled(Level) { return static_cast<bool>(recorder_slot()); }

void emit(Event event) {
  if (auto& slot = recorder_slot()) slot(event);
}

Field field(std::string name, std::uint64_t value) {
  return Field{std::move(name), std::to_string(value)};
}

Field field(std::string name, std::int64_t value) {
  return Field{std::move(name), std::to_string(value)};
}

Field field(std::string name, std::string value) {
  return Field{std::move(name), std::move(value)};
}

Field bool_field(std::string name, bool value) {
  return Field{std::move(name), value ? "true" : "false"};
}

CapturingRecorder::CapturingRecorder() : events_(std::make_shared<std::vector<Event>>()) {
  install_recorder([events = events_](const Event& e) { events->push_back(e); });
}

CapturingRecorder::~CapturingRecorder() { remove_recorder(); }

}  // namespace qel_support::event_log

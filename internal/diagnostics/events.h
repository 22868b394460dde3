#pragma once
// The events a diagnostics session records: seven kinds of flat records whose
// fields are opaque ids, words of a fixed list, counts, milliseconds or flags,
// so that no free text, amount, name or note can be expressed. Each kind
// declares its fields (name, wire key, class) once; the declaration is
// checked at start, every recorded event is validated against it, and its
// JSON is written from it. Safe from any thread.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/time.h"

namespace cv::diagnostics {

struct PluginAsk {
  std::string Event;
  std::string PluginID;
  std::string PluginVersion;
  bool CacheHit = false;
  uint64_t Generation = 0;
  int64_t DurationMS = 0;
  std::string CorrelationID;
  std::string Outcome;
};
struct TaxProvenance {
  std::string TaxCodeID;
  std::string From;
  std::string To;
};
struct TableAssignment {
  std::string TableID;
  std::string Action;
  std::string Outcome;
  std::string Via;
};
struct OrderStatus {
  std::string OrderID;
  std::string Status;
  bool Applied = false;
  std::string Via;
};
struct Environment {
  std::string AppVersion;
  std::string OS;
  std::string Arch;
  std::string DeviceModel;
  std::string TillID;
  std::string DisplayMode;
};
struct PluginState {
  std::string PluginID;
  std::string Version;
  std::string Checksum;
  std::string State;
};
struct Gap {
  int64_t DroppedCount = 0;
};

// Events are plain values; only these kinds exist.
using Event = std::variant<PluginAsk, TaxProvenance, TableAssignment, OrderStatus, Environment, PluginState, Gap>;

// A field's declaration: its C++ type is described by kind and width.
enum class FieldType { kString, kBool, kInt, kUint, kFloat };
struct FieldDecl {
  std::string_view name;  // "PluginID"
  std::string_view json;  // "plugin_id" (the wire key)
  std::string_view diag;  // "id", "enum", "count", "ms", "bool"; empty when undeclared
  FieldType type = FieldType::kString;
  int bits = 0;            // of an integer
  bool exported = true;
};
struct KindDecl {
  std::string_view name;  // "PluginAsk"
  std::string_view type;  // "plugin_ask"
  std::vector<FieldDecl> fields;
};

// The problems of one kind's declaration, one sentence each; empty when well formed.
std::vector<std::string> checkEventShape(const KindDecl& kind);
// The declaration of the event's kind.
const KindDecl& declOf(const Event& e);
// Whether each of the seven kinds may be recorded (all pass their check).
bool registered(std::string_view type);

// Nothing when the event may be recorded, else why not.
Status validate(const Event& e);
// One compact JSON object with the fields, "type" and "at" (UTC, fraction
// to nine digits at most), keys in byte order.
Result<std::string> marshal(const Event& e, Time at);

// The process's device model: always empty (nothing records one).
std::string DeviceModel();

}  // namespace cv::diagnostics

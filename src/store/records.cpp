// JSON forms of the records and cluster messages, and the small conversions of the store.
#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "store/store.h"

namespace tavrel::store {
namespace {

using json = nlohmann::ordered_json;

// Cluster payloads are a few hundred bytes; anything far larger is not one of ours.
constexpr size_t kMaxPayload = 1 << 20;

std::string dump(const json& j) {
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

json listOrNull(const std::vector<std::string>& v) {
  return v.empty() ? json(nullptr) : json(v);
}

json codecJSON(const CodecInfo& c) {
  json j = json::object();
  j["name"] = c.Name;
  j["clock_rate"] = c.ClockRate;
  return j;
}

// Reads the fields of one JSON object: a missing or null key leaves the field at its value,
// a key of the wrong kind fails the whole decode.
class ObjectReader {
 public:
  ObjectReader(const json& obj, std::string_view what) : obj_(obj), what_(what) {}

  bool ok() const { return err_.empty(); }
  base::Error error() const { return base::Error("decode " + std::string(what_) + ": " + err_); }

  void text(const char* key, std::string& out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return bad(key, "a string");
    out = v->get_ref<const std::string&>();
  }

  template <typename T>
  void integer(const char* key, T& out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!integerValue(*v, out)) bad(key, "an integer in range");
  }

  void textList(const char* key, std::vector<std::string>& out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return bad(key, "a list of strings");
    std::vector<std::string> list;
    list.reserve(v->size());
    for (const json& e : *v) {
      if (e.is_null()) {
        list.emplace_back();
      } else if (e.is_string()) {
        list.push_back(e.get_ref<const std::string&>());
      } else {
        return bad(key, "a list of strings");
      }
    }
    out = std::move(list);
  }

  void ptMap(const char* key, std::map<uint8_t, CodecInfo>& out) {
    const json* v = find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return bad(key, "an object");
    std::map<uint8_t, CodecInfo> m;
    for (const auto& [k, e] : v->items()) {
      uint8_t pt = 0;
      auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), pt);
      if (k.empty() || ec != std::errc() || p != k.data() + k.size()) {
        return bad(key, "payload types as decimal keys from 0 to 255");
      }
      CodecInfo c;
      if (!e.is_null()) {
        if (!e.is_object()) return bad(key, "codec objects");
        ObjectReader r(e, what_);
        r.text("name", c.Name);
        r.integer("clock_rate", c.ClockRate);
        if (!r.ok()) {
          err_ = std::string(key) + "." + k + ": " + r.err_;
          return;
        }
      }
      m[pt] = std::move(c);
    }
    out = std::move(m);
  }

 private:
  const json* find(const char* key) {
    if (!ok()) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void bad(const char* key, std::string_view want) {
    err_ = std::string("key ") + key + ": want " + std::string(want);
  }

  template <typename T>
  static bool integerValue(const json& v, T& out) {
    if (v.is_number_unsigned()) {
      const auto n = v.get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(n);
      return true;
    }
    if (v.is_number_integer()) {
      const auto n = v.get<int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (n < 0 || static_cast<uint64_t>(n) > std::numeric_limits<T>::max()) return false;
      } else {
        if (n < std::numeric_limits<T>::min() || n > std::numeric_limits<T>::max()) return false;
      }
      out = static_cast<T>(n);
      return true;
    }
    return false;
  }

  const json& obj_;
  std::string_view what_;
  std::string err_;
};

// Parses text that must hold one JSON object; never throws.
base::Result<json> parseObject(std::string_view text, std::string_view what) {
  const std::string prefix = "decode " + std::string(what) + ": ";
  if (text.size() > kMaxPayload) return base::fail(prefix + "payload too large");
  json j;
  try {
    j = json::parse(text.begin(), text.end(), nullptr, false);
  } catch (const json::exception& e) {
    return base::fail(prefix + e.what());
  }
  if (j.is_discarded()) return base::fail(prefix + "not valid JSON");
  if (!j.is_object()) return base::fail(prefix + "not a JSON object");
  return j;
}

template <typename T, typename Fill>
base::Result<T> decode(std::string_view text, std::string_view what, Fill fill) {
  auto j = parseObject(text, what);
  if (!j) return tl::unexpected(j.error());
  ObjectReader r(*j, what);
  T out;
  fill(r, out);
  if (!r.ok()) return tl::unexpected(r.error());
  return out;
}

}  // namespace

std::string ToJSON(const RTPMeta& m) {
  json j = json::object();
  j["src_ip"] = m.SrcIP;
  j["media_addr"] = m.MediaAddr;
  j["registered_at"] = m.RegisteredAt;
  return dump(j);
}

std::string ToJSON(const dialogDTO& d) {
  json j = json::object();
  j["call_id"] = d.CallID;
  j["from_tag"] = d.FromTag;
  j["to_tag"] = d.ToTag;
  j["state"] = d.State;
  j["from_host"] = d.FromHost;
  j["to_host"] = d.ToHost;
  j["invite_at"] = d.InviteAt;
  j["ringing_at"] = d.RingingAt;
  j["answer_at"] = d.AnswerAt;
  j["bye_at"] = d.ByeAt;
  j["end_at"] = d.EndAt;
  j["updated_at"] = d.UpdatedAt;
  return dump(j);
}

std::string ToJSON(const PortsNewMsg& m) {
  json j = json::object();
  j["call_id"] = m.CallID;
  j["addrs"] = listOrNull(m.Addrs);
  j["ttl_seconds"] = m.TTLSeconds;
  j["src_ip"] = m.SrcIP;
  j["dst_ip"] = m.DstIP;
  j["from_domain"] = m.FromDomain;
  j["to_domain"] = m.ToDomain;
  if (m.PTMap.empty()) {
    j["pt_map"] = nullptr;
  } else {
    json pt = json::object();
    for (const auto& [type, codec] : m.PTMap) pt[std::to_string(type)] = codecJSON(codec);
    j["pt_map"] = std::move(pt);
  }
  return dump(j);
}

std::string ToJSON(const CallStateMsg& m) {
  json j = json::object();
  j["call_id"] = m.CallID;
  j["state"] = m.State;
  j["at"] = m.At;
  return dump(j);
}

std::string ToJSON(const CallEndedMsg& m) {
  json j = json::object();
  j["call_id"] = m.CallID;
  j["addrs"] = listOrNull(m.Addrs);
  return dump(j);
}

base::Result<RTPMeta> RTPMetaFromJSON(std::string_view text) {
  return decode<RTPMeta>(text, "RTPMeta", [](ObjectReader& r, RTPMeta& m) {
    r.text("src_ip", m.SrcIP);
    r.text("media_addr", m.MediaAddr);
    r.integer("registered_at", m.RegisteredAt);
  });
}

base::Result<dialogDTO> DialogDTOFromJSON(std::string_view text) {
  return decode<dialogDTO>(text, "dialog", [](ObjectReader& r, dialogDTO& d) {
    r.text("call_id", d.CallID);
    r.text("from_tag", d.FromTag);
    r.text("to_tag", d.ToTag);
    r.integer("state", d.State);
    r.text("from_host", d.FromHost);
    r.text("to_host", d.ToHost);
    r.integer("invite_at", d.InviteAt);
    r.integer("ringing_at", d.RingingAt);
    r.integer("answer_at", d.AnswerAt);
    r.integer("bye_at", d.ByeAt);
    r.integer("end_at", d.EndAt);
    r.integer("updated_at", d.UpdatedAt);
  });
}

base::Result<PortsNewMsg> PortsNewMsgFromJSON(std::string_view text) {
  return decode<PortsNewMsg>(text, "PortsNewMsg", [](ObjectReader& r, PortsNewMsg& m) {
    r.text("call_id", m.CallID);
    r.textList("addrs", m.Addrs);
    r.integer("ttl_seconds", m.TTLSeconds);
    r.text("src_ip", m.SrcIP);
    r.text("dst_ip", m.DstIP);
    r.text("from_domain", m.FromDomain);
    r.text("to_domain", m.ToDomain);
    r.ptMap("pt_map", m.PTMap);
  });
}

base::Result<CallStateMsg> CallStateMsgFromJSON(std::string_view text) {
  return decode<CallStateMsg>(text, "CallStateMsg", [](ObjectReader& r, CallStateMsg& m) {
    r.text("call_id", m.CallID);
    r.text("state", m.State);
    r.integer("at", m.At);
  });
}

base::Result<CallEndedMsg> CallEndedMsgFromJSON(std::string_view text) {
  return decode<CallEndedMsg>(text, "CallEndedMsg", [](ObjectReader& r, CallEndedMsg& m) {
    r.text("call_id", m.CallID);
    r.textList("addrs", m.Addrs);
  });
}

int64_t timeToNano(base::TimePoint t) {
  return t == base::TimePoint{} ? 0 : base::toUnixNanos(t);
}

base::TimePoint nanoToTime(int64_t ns) {
  return ns <= 0 ? base::TimePoint{} : base::fromUnixNanos(ns);
}

dialogDTO toDialogDTO(const dialog::Dialog& d) {
  return dialogDTO{
      .CallID = d.CallID,
      .FromTag = d.FromTag,
      .ToTag = d.ToTag,
      .State = static_cast<uint8_t>(d.State),
      .FromHost = d.FromHost,
      .ToHost = d.ToHost,
      .InviteAt = timeToNano(d.InviteAt),
      .RingingAt = timeToNano(d.RingingAt),
      .AnswerAt = timeToNano(d.AnswerAt),
      .ByeAt = timeToNano(d.ByeAt),
      .EndAt = timeToNano(d.EndAt),
      .UpdatedAt = timeToNano(d.UpdatedAt),
  };
}

dialog::Dialog fromDialogDTO(const dialogDTO& d) {
  dialog::Dialog out;
  out.CallID = d.CallID;
  out.FromTag = d.FromTag;
  out.ToTag = d.ToTag;
  out.State = static_cast<dialog::State>(d.State);
  out.FromHost = d.FromHost;
  out.ToHost = d.ToHost;
  out.InviteAt = nanoToTime(d.InviteAt);
  out.RingingAt = nanoToTime(d.RingingAt);
  out.AnswerAt = nanoToTime(d.AnswerAt);
  out.ByeAt = nanoToTime(d.ByeAt);
  out.EndAt = nanoToTime(d.EndAt);
  out.UpdatedAt = nanoToTime(d.UpdatedAt);
  return out;
}

std::vector<std::string> removeAddr(std::vector<std::string> list, std::string_view addr) {
  std::erase(list, addr);
  return list;
}

bool containsAddr(const std::vector<std::string>& list, std::string_view addr) {
  return std::find(list.begin(), list.end(), addr) != list.end();
}

}  // namespace tavrel::store

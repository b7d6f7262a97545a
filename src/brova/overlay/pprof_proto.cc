/*
 * Collects samples into one in-memory profile and turns it into gzipped protobuf bytes. Add stores
 * each sample, while LocationOf and String replace addresses, function names and texts by numbers,
 * so that a repeated one is stored once. Write comes last: it ties the collected locations to the
 * loaded code ranges, encodes the record and passes the bytes to Gzip. New numbers come from the
 * sizes of the vectors in profile_, so entries may only be appended, never removed or reordered.
 */
#include "brova/overlay/pprof_proto.h"

#include <zlib.h>

#include <algorithm>

#include "brova/base/format.h"
#include "brova/network/protobuf.h"
#include "brova/overlay/pprof_symbols.h"

namespace brova::pprof {

ProfileBuilder::ProfileBuilder(std::span<const std::pair<std::string_view, std::string_view>> types) {
  // Fields left at 0 thus read as empty. With the one type samples/count the table becomes "",
  // "samples", "count" and the sample type is {1, 2}.
  String("");  // index 0 is the empty text
  for (const auto& [type, unit] : types) {
    profile_.SampleType.push_back({String(type), String(unit)});
  }
}

uint64_t ProfileBuilder::String(std::string_view s) {
  if (auto it = strings_.find(s); it != strings_.end()) return it->second;
  const uint64_t index = profile_.StringTable.size();
  profile_.StringTable.emplace_back(s);
  strings_.emplace(std::string(s), index);
  return index;
}

void ProfileBuilder::SetPeriod(std::string_view type, std::string_view unit, uint64_t period) {
  profile_.PeriodType = {String(type), String(unit)};
  profile_.Period = period;
}

void ProfileBuilder::SetTime(uint64_t unix_nanos, uint64_t duration_nanos) {
  profile_.TimeNanos = unix_nanos;
  profile_.DurationNanos = duration_nanos;
}

void ProfileBuilder::AddComment(std::string_view text) { profile_.Comment.push_back(String(text)); }

uint64_t ProfileBuilder::LocationOf(uintptr_t address) {
  if (auto it = locations_.find(address); it != locations_.end()) return it->second;
  proto::Location location;
  // IDs start at 1 because 0 means none in the format; the first location has ID 1 at index 0.
  location.ID = profile_.Locations.size() + 1;
  location.Address = address;
  if (std::optional<FunctionSymbol> f = FunctionAt(address)) {
    // A second address in the same function finds the name already there and reuses its ID; the
    // size + 1 offered here counts only for a new name.
    auto [it, added] = functions_.emplace(f->system_name, profile_.Functions.size() + 1);
    if (added) {
      proto::Function function;
      function.ID = it->second;
      function.Name = String(f->name);
      function.SystemName = String(f->system_name);
      profile_.Functions.push_back(function);
    }
    // The symbols carry no line numbers, hence the 0. An address without a symbol gets no line but
    // keeps its location.
    location.Lines.push_back({it->second, 0});
  }
  locations_.emplace(address, location.ID);
  profile_.Locations.push_back(std::move(location));
  return profile_.Locations.back().ID;
}

void ProfileBuilder::Add(std::vector<uint64_t> values, std::span<const uintptr_t> stack,
                         std::span<const SampleLabel> labels) {
  proto::Sample sample;
  for (uintptr_t address : stack) sample.LocationID.push_back(LocationOf(address));
  sample.Value = std::move(values);
  for (const SampleLabel& l : labels) {
    proto::Label label;
    label.Key = String(l.key);
    if (const auto* n = std::get_if<uint64_t>(&l.value)) {
      label.Num = *n;
      label.NumUnit = String(l.unit);
    } else {
      label.Str = String(std::get<std::string>(l.value));
    }
    sample.Labels.push_back(label);
  }
  profile_.Samples.push_back(std::move(sample));
}

Result<std::string> ProfileBuilder::Write() {
  // Every location lies in the code of a loaded object; viewers read its file from there.
  const std::vector<CodeMapping> code = CodeMappings();
  std::map<size_t, uint64_t> mapping_ids;  // index in `code` -> mapping id
  // String may grow the string table during this loop, but no location is added, so the references
  // stay valid.
  for (proto::Location& location : profile_.Locations) {
    auto in = std::find_if(code.begin(), code.end(), [&](const CodeMapping& m) {
      return location.Address >= m.start && location.Address < m.limit;
    });
    // The location keeps MappingID 0, which means no mapping.
    if (in == code.end()) continue;
    auto [it, added] = mapping_ids.emplace(in - code.begin(), profile_.Mappings.size() + 1);
    if (added) {
      proto::Mapping mapping;
      mapping.ID = it->second;
      mapping.MemoryStart = in->start;
      mapping.MemoryLimit = in->limit;
      mapping.FileOffset = in->file_offset;
      mapping.Filename = String(in->file);
      mapping.HasFunctions = true;
      profile_.Mappings.push_back(mapping);
    }
    location.MappingID = it->second;
  }
  Result<Bytes> body = network::EncodeBody(profile_);
  if (!body) return Fail(Errorf("encoding the profile: %v", body.error()));
  return Gzip(std::string_view(reinterpret_cast<const char*>(body->data()), body->size()));
}

Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits, plus 16: the gzip wrapper instead of zlib's own.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(Error::New("gzip: cannot start the compressor"));
  }
  // The bound depends on the settings made by deflateInit2, so it is asked for afterwards. A
  // buffer of that size lets a single deflate call with Z_FINISH complete the stream.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  // Runs before the status is tested so that the compressor's memory is released on failure too.
  deflateEnd(&z);
  if (status != Z_STREAM_END) return Fail(Errorf("gzip: compressing failed (%d)", status));
  return out;
}

}  // namespace brova::pprof

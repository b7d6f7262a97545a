// Profiles in the standard form that profile viewers read (go tool pprof and the tools built
// on its format): the protocol buffer perftools.profiles.Profile of profile.proto, gzipped.
//
// The proto's messages are records here whose fields are declared in the proto's field
// order, so that the project's protobuf writer gives them the proto's numbers. Where the
// proto says int64 the records hold uint64: every such number is a count, a size, a time or
// a string index, never below zero, and both write the same varint for it.
//
// A ProfileBuilder is filled and written by one owner; it is not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "brova/base/error.h"
#include "brova/base/fields.h"

namespace brova::pprof {

namespace proto {

struct ValueType {
  uint64_t Type = 0;  // string index
  uint64_t Unit = 0;  // string index
  BROVA_RECORD(ValueType, "perftools.profiles.ValueType", BROVA_FIELD(Type), BROVA_FIELD(Unit));
};

struct Label {
  uint64_t Key = 0;      // string index
  uint64_t Str = 0;      // string index
  uint64_t Num = 0;
  uint64_t NumUnit = 0;  // string index
  BROVA_RECORD(Label, "perftools.profiles.Label", BROVA_FIELD(Key), BROVA_FIELD(Str),
               BROVA_FIELD(Num), BROVA_FIELD(NumUnit));
};

struct Sample {
  std::vector<uint64_t> LocationID;  // the leaf first
  std::vector<uint64_t> Value;       // one per sample type
  std::vector<Label> Labels;
  BROVA_RECORD(Sample, "perftools.profiles.Sample", BROVA_FIELD(LocationID), BROVA_FIELD(Value),
               BROVA_FIELD(Labels));
};

struct Mapping {
  uint64_t ID = 0;
  uint64_t MemoryStart = 0;
  uint64_t MemoryLimit = 0;
  uint64_t FileOffset = 0;
  uint64_t Filename = 0;  // string index
  uint64_t BuildID = 0;   // string index
  bool HasFunctions = false;
  bool HasFilenames = false;
  bool HasLineNumbers = false;
  bool HasInlineFrames = false;
  BROVA_RECORD(Mapping, "perftools.profiles.Mapping", BROVA_FIELD(ID), BROVA_FIELD(MemoryStart),
               BROVA_FIELD(MemoryLimit), BROVA_FIELD(FileOffset), BROVA_FIELD(Filename),
               BROVA_FIELD(BuildID), BROVA_FIELD(HasFunctions), BROVA_FIELD(HasFilenames),
               BROVA_FIELD(HasLineNumbers), BROVA_FIELD(HasInlineFrames));
};

struct Line {
  uint64_t FunctionID = 0;
  uint64_t Number = 0;  // the proto's "line"
  BROVA_RECORD(Line, "perftools.profiles.Line", BROVA_FIELD(FunctionID), BROVA_FIELD(Number));
};

struct Location {
  uint64_t ID = 0;
  uint64_t MappingID = 0;
  uint64_t Address = 0;
  std::vector<proto::Line> Lines;
  bool IsFolded = false;
  BROVA_RECORD(Location, "perftools.profiles.Location", BROVA_FIELD(ID), BROVA_FIELD(MappingID),
               BROVA_FIELD(Address), BROVA_FIELD(Lines), BROVA_FIELD(IsFolded));
};

struct Function {
  uint64_t ID = 0;
  uint64_t Name = 0;        // string index
  uint64_t SystemName = 0;  // string index
  uint64_t Filename = 0;    // string index
  uint64_t StartLine = 0;
  BROVA_RECORD(Function, "perftools.profiles.Function", BROVA_FIELD(ID), BROVA_FIELD(Name),
               BROVA_FIELD(SystemName), BROVA_FIELD(Filename), BROVA_FIELD(StartLine));
};

struct Profile {
  std::vector<ValueType> SampleType;
  std::vector<proto::Sample> Samples;
  std::vector<proto::Mapping> Mappings;
  std::vector<proto::Location> Locations;
  std::vector<proto::Function> Functions;
  std::vector<std::string> StringTable;  // "" first
  uint64_t DropFrames = 0;
  uint64_t KeepFrames = 0;
  uint64_t TimeNanos = 0;
  uint64_t DurationNanos = 0;
  ValueType PeriodType;
  uint64_t Period = 0;
  std::vector<uint64_t> Comment;
  uint64_t DefaultSampleType = 0;
  BROVA_RECORD(Profile, "perftools.profiles.Profile", BROVA_FIELD(SampleType),
               BROVA_FIELD(Samples), BROVA_FIELD(Mappings), BROVA_FIELD(Locations),
               BROVA_FIELD(Functions), BROVA_FIELD(StringTable), BROVA_FIELD(DropFrames),
               BROVA_FIELD(KeepFrames), BROVA_FIELD(TimeNanos), BROVA_FIELD(DurationNanos),
               BROVA_FIELD(PeriodType), BROVA_FIELD(Period), BROVA_FIELD(Comment),
               BROVA_FIELD(DefaultSampleType));
};

}  // namespace proto

// A label of a sample: a text, or a number with its unit ("" for none).
struct SampleLabel {
  std::string key;
  std::variant<uint64_t, std::string> value;
  std::string unit;
};

class ProfileBuilder {
 public:
  // The sample types as (type, unit) pairs, "samples"/"count" say; every sample carries one
  // value for each.
  explicit ProfileBuilder(std::span<const std::pair<std::string_view, std::string_view>> types);

  // The profile's period: the value between two samples, in the unit of its type.
  void SetPeriod(std::string_view type, std::string_view unit, uint64_t period);
  // When the profile was taken (Unix nanoseconds) and over how long.
  void SetTime(uint64_t unix_nanos, uint64_t duration_nanos);
  // A line of text about the profile as a whole.
  void AddComment(std::string_view text);
  // One sample: its values, the program addresses of its stack (the leaf first; none for a
  // sample of no code) and its labels. The addresses' functions are named from the symbols.
  void Add(std::vector<uint64_t> values, std::span<const uintptr_t> stack = {},
           std::span<const SampleLabel> labels = {});

  // The profile as written: profile.proto, gzipped.
  Result<std::string> Write();

 private:
  uint64_t String(std::string_view s);
  uint64_t LocationOf(uintptr_t address);

  proto::Profile profile_;
  std::map<std::string, uint64_t, std::less<>> strings_;
  std::map<uintptr_t, uint64_t> locations_;    // address -> location id
  std::map<std::string, uint64_t> functions_;  // system name -> function id
};

// The gzip form of `data` (RFC 1952), as profile readers expect it.
Result<std::string> Gzip(std::string_view data);

}  // namespace brova::pprof

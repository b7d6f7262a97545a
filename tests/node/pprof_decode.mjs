// Outside check of the profiling pages' profiles: reads a file as a profile viewer does
// (gunzip, then perftools.profiles.Profile decoded by pprof-format) and prints what it holds
// as one line of JSON:
//
//   node pprof_decode.mjs <file>
//   {"types":["samples/count",...],"period_type":"cpu/nanoseconds","period":10000000,
//    "time_nanos":"...","duration_nanos":"...","comments":[...],"mappings":[file...],
//    "samples":[{"values":[...],"functions":[name...],"labels":{"key":"value",...}}...]}
//
// Indices that point outside the tables, and a file that is not a gzipped profile, end the
// run with status 1 and the reason on standard error.
import { readFileSync } from 'node:fs';
import { gunzipSync } from 'node:zlib';
import { Profile } from 'pprof-format';

function fail(why) {
  process.stderr.write(why + '\n');
  process.exit(1);
}

const profile = Profile.decode(gunzipSync(readFileSync(process.argv[2])));
const strings = profile.stringTable.strings;
if (strings[0] !== '') fail('the string table does not start with ""');
const text = (index) => {
  const i = Number(index);
  if (!(i >= 0 && i < strings.length)) fail(`string index ${index} is outside the table`);
  return strings[i];
};
const byId = (list, what) => {
  const map = new Map();
  for (const entry of list) map.set(Number(entry.id), entry);
  return (id) => map.get(Number(id)) ?? fail(`${what} ${id} is not in the profile`);
};
const functionOf = byId(profile.function, 'function');
const locationOf = byId(profile.location, 'location');
const mappingOf = byId(profile.mapping, 'mapping');
const type = (t) => `${text(t.type)}/${text(t.unit)}`;

const samples = profile.sample.map((s) => {
  if (s.value.length !== profile.sampleType.length) fail('a sample has not one value per type');
  const functions = [];
  for (const id of s.locationId) {
    const location = locationOf(id);
    if (Number(location.mappingId) !== 0) mappingOf(location.mappingId);
    for (const line of location.line) functions.push(text(functionOf(line.functionId).name));
  }
  const labels = {};
  for (const l of s.label) {
    labels[text(l.key)] = Number(l.str) !== 0 ? text(l.str) : String(l.num);
  }
  return { values: s.value.map(Number), functions, labels };
});

process.stdout.write(JSON.stringify({
  types: profile.sampleType.map(type),
  period_type: profile.periodType ? type(profile.periodType) : '',
  period: Number(profile.period),
  time_nanos: String(profile.timeNanos),
  duration_nanos: String(profile.durationNanos),
  comments: profile.comment.map(text),
  mappings: profile.mapping.map((m) => text(m.filename)),
  samples,
}) + '\n');

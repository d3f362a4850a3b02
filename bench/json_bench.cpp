// JSON reading and writing of the value tree against RapidJSON's DOM and
// nlohmann's ordered_json, on the public documents canada.json, citm_catalog.json
// and twitter.json. Throughput is reported as bytes_per_second of the document.
//
// The documents are looked up in $EPHGATE_JSON_DATA, else in shared/data/json
// beside the repository or beside one of its parent directories (a worktree).
//
// read/*/ours_loader is the path of NewSVFromBuf, the loaders, plugin lists and
// request bodies; ours_cache_* the reader on a value cache of the caller's,
// ours_nocache_copy the reader with one heap node per value.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "value/json/reader.h"
#include "value/super/super_value.h"
#include "value/tree/json_writer.h"

#if __has_include(<rapidjson/document.h>)
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#define HAVE_RAPIDJSON 1
#endif
#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
#define HAVE_NLOHMANN 1
#endif

namespace {

using namespace ephgate::value;

std::string dataDir() {
  if (const char* d = std::getenv("EPHGATE_JSON_DATA")) return d;
  std::string dir = EPHGATE_SOURCE_DIR;
  for (int up = 0; up < 4; ++up) {
    dir += "/..";
    std::string cand = dir + "/shared/data/json";
    if (std::ifstream(cand + "/twitter.json").good()) return cand;
  }
  return std::string(EPHGATE_SOURCE_DIR) + "/../shared/data/json";
}

const std::string& document(const std::string& name) {
  static std::map<std::string, std::string> docs;
  auto it = docs.find(name);
  if (it != docs.end()) return it->second;
  std::ifstream f(dataDir() + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return docs[name] = ss.str();
}

const char* const kFiles[] = {"canada.json", "citm_catalog.json", "twitter.json"};

void setBytes(benchmark::State& st, size_t n) { st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n)); }

// ---- reading ----

void BM_ReadOurs(benchmark::State& st, const char* file, bool cache, bool share) {
  const std::string& doc = document(file);
  if (doc.empty()) return st.SkipWithError("document not found");
  for (auto _ : st) {
    auto [v, err] = NewValueFromJson(doc, cache, share);
    if (err) return st.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(v.get());
  }
  setBytes(st, doc.size());
}

void BM_ReadLoader(benchmark::State& st, const char* file) {
  const std::string& doc = document(file);
  if (doc.empty()) return st.SkipWithError("document not found");
  for (auto _ : st) {
    auto [v, err] = NewSVFromBuf(doc);
    if (err) return st.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(v.Val());
  }
  setBytes(st, doc.size());
}

#ifdef HAVE_RAPIDJSON
void BM_ReadRapidJson(benchmark::State& st, const char* file) {
  const std::string& doc = document(file);
  if (doc.empty()) return st.SkipWithError("document not found");
  for (auto _ : st) {
    rapidjson::Document d;
    d.Parse(doc.data(), doc.size());
    if (d.HasParseError()) return st.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(&d);
  }
  setBytes(st, doc.size());
}
#endif

#ifdef HAVE_NLOHMANN
void BM_ReadNlohmann(benchmark::State& st, const char* file) {
  const std::string& doc = document(file);
  if (doc.empty()) return st.SkipWithError("document not found");
  for (auto _ : st) {
    auto j = nlohmann::ordered_json::parse(doc);
    benchmark::DoNotOptimize(&j);
  }
  setBytes(st, doc.size());
}
#endif

// ---- writing (bytes are those of the source document) ----

void BM_WriteOurs(benchmark::State& st, const char* file, bool indent, JsonEscapeStyle style) {
  const std::string& doc = document(file);
  if (doc.empty()) return st.SkipWithError("document not found");
  auto [v, err] = NewValueFromJson(doc, true, false);
  if (err) return st.SkipWithError(err.Text().c_str());
  std::string out;
  for (auto _ : st) {
    out.clear();
    if (indent) {
      formatValue(v.get(), style, true, out, 0);
    } else {
      Value2Json(v.get(), style, true, out);
    }
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(st, doc.size());
  st.counters["out_bytes"] = static_cast<double>(out.size());
}

#ifdef HAVE_RAPIDJSON
template <class W>
void BM_WriteRapidJson(benchmark::State& st, const char* file) {
  const std::string& doc = document(file);
  if (doc.empty()) return st.SkipWithError("document not found");
  rapidjson::Document d;
  d.Parse(doc.data(), doc.size());
  rapidjson::StringBuffer sb;
  for (auto _ : st) {
    sb.Clear();
    W w(sb);
    d.Accept(w);
    benchmark::DoNotOptimize(sb.GetString());
  }
  setBytes(st, doc.size());
  st.counters["out_bytes"] = static_cast<double>(sb.GetSize());
}
#endif

#ifdef HAVE_NLOHMANN
void BM_WriteNlohmann(benchmark::State& st, const char* file, int indent) {
  const std::string& doc = document(file);
  if (doc.empty()) return st.SkipWithError("document not found");
  auto j = nlohmann::ordered_json::parse(doc);
  std::string out;
  for (auto _ : st) {
    out = j.dump(indent);
    benchmark::DoNotOptimize(out.data());
  }
  setBytes(st, doc.size());
  st.counters["out_bytes"] = static_cast<double>(out.size());
}
#endif

int registerAll() {
  for (const char* f : kFiles) {
    std::string n = f;
    n = n.substr(0, n.find('.'));
    benchmark::RegisterBenchmark(("read/" + n + "/ours_cache_copy").c_str(), BM_ReadOurs, f, true, false);
    benchmark::RegisterBenchmark(("read/" + n + "/ours_cache_share").c_str(), BM_ReadOurs, f, true, true);
    benchmark::RegisterBenchmark(("read/" + n + "/ours_nocache_copy").c_str(), BM_ReadOurs, f, false, false);
    benchmark::RegisterBenchmark(("read/" + n + "/ours_loader").c_str(), BM_ReadLoader, f);
#ifdef HAVE_RAPIDJSON
    benchmark::RegisterBenchmark(("read/" + n + "/rapidjson_dom").c_str(), BM_ReadRapidJson, f);
#endif
#ifdef HAVE_NLOHMANN
    benchmark::RegisterBenchmark(("read/" + n + "/nlohmann_ordered").c_str(), BM_ReadNlohmann, f);
#endif
    benchmark::RegisterBenchmark(("write/" + n + "/ours_compact_utf8").c_str(), BM_WriteOurs, f, false, EscapeKeepUtf8);
    benchmark::RegisterBenchmark(("write/" + n + "/ours_compact_unicode").c_str(), BM_WriteOurs, f, false,
                                 EscapeUnicode);
    benchmark::RegisterBenchmark(("write/" + n + "/ours_indented_utf8").c_str(), BM_WriteOurs, f, true, EscapeKeepUtf8);
#ifdef HAVE_RAPIDJSON
    benchmark::RegisterBenchmark(("write/" + n + "/rapidjson_writer").c_str(),
                                 BM_WriteRapidJson<rapidjson::Writer<rapidjson::StringBuffer>>, f);
    benchmark::RegisterBenchmark(("write/" + n + "/rapidjson_pretty").c_str(),
                                 BM_WriteRapidJson<rapidjson::PrettyWriter<rapidjson::StringBuffer>>, f);
#endif
#ifdef HAVE_NLOHMANN
    benchmark::RegisterBenchmark(("write/" + n + "/nlohmann_compact").c_str(), BM_WriteNlohmann, f, -1);
    benchmark::RegisterBenchmark(("write/" + n + "/nlohmann_indented").c_str(), BM_WriteNlohmann, f, 2);
#endif
  }
  return 0;
}
const int kRegistered = registerAll();

}  // namespace

BENCHMARK_MAIN();

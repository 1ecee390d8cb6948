// ReadPacket on the worst shapes of packet we know, in the binary and the XML
// form, next to a plain well-formed packet of the same size: many attributes
// on one element, many rows, many fields, deep nesting, long values, many
// small elements, many different names, NULL-heavy rows, other encodings and
// error floods, each at 1 MiB and 12 MiB (what the HTTP body limit lets a
// packet reach after base64). A shape beyond a limit is refused; the time to
// refuse it counts like the time to read.
//
// Reports per run the CPU time per MB of input, and, from one extra read
// outside the timing, the peak and the total of heap bytes allocated per
// input byte (C++ allocations and libxml2's, through xmlMemSetup). At the end
// a table gives each shape's time per MB as a ratio to the plain packet of
// its form and size; linear time shows as the same figures at both sizes.
//   packet_parse_bench [--benchmark_filter=xml/] [--benchmark_min_time=2]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/ansi_text.h"
#include "heap_accounting.h"
#include "packets/data_packet.h"

namespace pedidos {
namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// ---------------------------------------------------------------------------
// Shapes

PacketField Field(std::string name, FieldType type, std::int32_t width = 0,
                  std::int32_t decimals = 0) {
  PacketField field;
  field.name = std::move(name);
  field.type = type;
  field.width = width;
  field.decimals = decimals;
  return field;
}

// The products dataset with lifelike rows: what a client of this service
// sends and receives.
DataPacket Products(std::size_t records) {
  DataPacket packet;
  packet.fields = {Field("PRO_CODIGO", FieldType::kInteger),
                   Field("FOR_CODIGO", FieldType::kInteger),
                   Field("PRO_DESCRICAO", FieldType::kString, 100),
                   Field("PRO_VALOR", FieldType::kFMTBcd, 15, 2),
                   Field("PRO_ESTOQUEATUAL", FieldType::kInteger),
                   Field("PRO_ESTOQUEMINIMO", FieldType::kInteger),
                   Field("PRO_QNTDECOMPRAAUTO", FieldType::kInteger)};
  packet.fields[0].required = true;
  packet.lcid = 0;
  packet.primary_key = {1};
  packet.default_order = {3};
  packet.records.reserve(records);
  for (std::size_t r = 0; r < records; ++r) {
    const auto n = static_cast<std::int64_t>(r);
    packet.records.push_back(
        {RecordState::kUnmodified,
         {PacketValue::Of(DbValue::Integer(n + 1)), PacketValue::Of(DbValue::Integer(n % 40 + 1)),
          PacketValue::Of(DbValue::Text("Produto n\xba " + std::to_string(n) +
                                        " - caf\xe9 mo\xed"
                                        "do a v\xe1"
                                        "cuo")),
          PacketValue::Of(DbValue::Decimal(n * 25 % 100000, 2)),
          PacketValue::Of(DbValue::Integer(n % 70)), PacketValue::Null(),
          PacketValue::Of(DbValue::Integer(20))}});
  }
  return packet;
}

// The packet `make(records)` writes in `form`, with as many records as keep
// it within `size` bytes.
std::string Filled(std::size_t size, PacketForm form,
                   const std::function<DataPacket(std::size_t)>& make) {
  const std::size_t sample =
      WritePacket(make(1000), form).size() - WritePacket(make(0), form).size();
  const std::size_t empty = WritePacket(make(0), form).size();
  return WritePacket(make(size > empty ? (size - empty) * 1000 / sample : 0), form);
}

const std::string kXmlHead =
    R"(<?xml version="1.0" standalone="yes"?><DATAPACKET Version="2.0"><METADATA><FIELDS>)";

// A packet of `fields` (FIELD elements), empty PARAMS, and ROWDATA made of
// `unit` repeated while the packet stays within `size`.
std::string XmlRepeated(std::size_t size, const std::string& fields, const std::string& unit) {
  std::string xml = kXmlHead + fields + "</FIELDS><PARAMS/></METADATA><ROWDATA>";
  const std::string tail = "</ROWDATA></DATAPACKET>";
  xml.reserve(size);
  while (xml.size() + unit.size() + tail.size() <= size) xml += unit;
  return xml + tail;
}

// ROWDATA made of `unit(n)` for n = 0, 1, ... while the packet stays within `size`.
std::string XmlCounted(std::size_t size, const std::function<std::string(std::size_t)>& unit) {
  std::string xml = kXmlHead + "</FIELDS><PARAMS/></METADATA><ROWDATA>";
  const std::string tail = "</ROWDATA></DATAPACKET>";
  xml.reserve(size);
  for (std::size_t n = 0;; ++n) {
    const std::string next = unit(n);
    if (xml.size() + next.size() + tail.size() > size) break;
    xml += next;
  }
  return xml + tail;
}

std::string XmlFields(std::size_t count, const std::string& type) {
  std::string fields;
  for (std::size_t f = 0; f < count; ++f)
    fields += R"(<FIELD attrname="A)" + std::to_string(f) + "\" " + type + "/>";
  return fields;
}

// One element with the most attributes allowed, named a0..a257.
std::string WidestElement(const std::string& element, std::size_t attributes,
                          const std::string& value) {
  std::string unit = "<" + element;
  for (std::size_t a = 0; a < attributes; ++a)
    unit += " A" + std::to_string(a) + "=\"" + value + "\"";
  return unit + "/>";
}

std::string Repeated(const std::string& unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

std::string Nested(std::size_t depth) {
  std::string unit;
  for (std::size_t d = 0; d < depth; ++d) unit += "<x>";
  for (std::size_t d = 0; d < depth; ++d) unit += "</x>";
  return unit;
}

// NULL-heavy records: as many fields as the value limit allows for as many
// records as fit, every value NULL. The most memory a byte of input can buy.
DataPacket NullRecords(std::size_t fields, std::size_t records) {
  DataPacket packet;
  for (std::size_t f = 0; f < fields; ++f)
    packet.fields.push_back(Field("F" + std::to_string(f), FieldType::kInteger));
  packet.records.assign(records,
                        PacketRecord{RecordState::kUnmodified, std::vector<PacketValue>(fields)});
  return packet;
}

std::string BinaryNullRecords(std::size_t size) {
  const std::size_t fields = kMaxPacketFields;
  const std::size_t records = std::min(kMaxPacketValues / fields, size / (1 + fields / 4));
  return WritePacket(NullRecords(fields, records));
}

std::string XmlNullRows(std::size_t size) {
  const std::size_t rows = std::min(kMaxPacketRecords, size / 7);
  const std::size_t fields =
      std::max<std::size_t>(1, std::min(kMaxPacketFields, kMaxPacketValues / rows));
  std::string xml = WritePacket(NullRecords(fields, rows), PacketForm::kXml);
  // Padded with blanks between the rows to the size of the others.
  if (xml.size() < size) xml.insert(xml.find("<ROW/>"), size - xml.size(), ' ');
  return xml;
}

// As many records of kMaxPacketFields small integers as the value limit allows.
DataPacket Wide(std::size_t records) {
  records = std::min(records, kMaxPacketValues / kMaxPacketFields);
  DataPacket packet;
  for (std::size_t f = 0; f < kMaxPacketFields; ++f) {
    packet.fields.push_back(Field("F" + std::to_string(f), FieldType::kInteger));
  }
  packet.records.assign(
      records, PacketRecord{RecordState::kUnmodified,
                            std::vector<PacketValue>(kMaxPacketFields,
                                                     PacketValue::Of(DbValue::Integer(7)))});
  return packet;
}

DataPacket LongTexts(std::size_t records, const std::string& text) {
  DataPacket packet;
  packet.fields = {Field("T", FieldType::kString, 32767)};
  packet.records.assign(
      records, PacketRecord{RecordState::kUnmodified, {PacketValue::Of(DbValue::Text(text))}});
  return packet;
}

DataPacket ShortRecords(std::size_t records) {
  records = std::min(records, kMaxPacketRecords);
  DataPacket packet;
  packet.fields = {Field("A", FieldType::kString, 10)};
  packet.records.assign(records, PacketRecord{RecordState::kUnmodified,
                                              {PacketValue::Of(DbValue::Text("1234567890"))}});
  return packet;
}

// The packet in UTF-16, little-endian, with its byte-order mark.
std::string Utf16(const std::string& utf8) {
  std::string bytes = "\xFF\xFE";
  for (const char16_t unit : Utf8ToUtf16(utf8)) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

struct Shape {
  std::string form;  // "binary" or "xml"
  std::string name;
  std::function<std::string(std::size_t)> make;
};

std::vector<Shape> Shapes() {
  using std::string;
  const auto binary = PacketForm::kBinary;
  const auto xml = PacketForm::kXml;
  const auto utf8 = PacketForm::kXmlUtf8;
  return {
      {"binary", "plain", [=](std::size_t s) { return Filled(s, binary, Products); }},
      {"binary", "many_records", [=](std::size_t s) { return Filled(s, binary, ShortRecords); }},
      {"binary", "many_fields", [=](std::size_t s) { return Filled(s, binary, Wide); }},
      {"binary", "null_records", BinaryNullRecords},
      {"binary", "long_values",
       [=](std::size_t s) {
         return Filled(s, binary, [](std::size_t r) { return LongTexts(r, string(32767, 'x')); });
       }},
      {"xml", "plain", [=](std::size_t s) { return Filled(s, xml, Products); }},
      {"xml", "plain_utf8", [=](std::size_t s) { return Filled(s, utf8, Products); }},
      {"xml", "plain_utf16", [=](std::size_t s) { return Utf16(Filled(s / 2, utf8, Products)); }},
      {"xml", "widest_rows",
       [](std::size_t s) {
         return XmlRepeated(s, XmlFields(kMaxPacketFields, R"(fieldtype="string" WIDTH="1")"),
                            WidestElement("ROW", kMaxPacketFields, ""));
       }},
      {"xml", "widest_skipped",
       [](std::size_t s) { return XmlRepeated(s, "", WidestElement("x", kMaxXmlAttributes, "")); }},
      {"xml", "attributes_over_limit",
       [](std::size_t s) { return XmlRepeated(s, "", WidestElement("ROW", s / 20, "")); }},
      {"xml", "many_rows",
       [](std::size_t s) {
         return XmlRepeated(s, R"(<FIELD attrname="A" fieldtype="i4"/>)", R"(<ROW A="12"/>)");
       }},
      {"xml", "rows_over_limit",
       [](std::size_t s) {
         return XmlRepeated(s, R"(<FIELD attrname="A" fieldtype="i4"/>)", "<ROW/>");
       }},
      {"xml", "null_rows", XmlNullRows},
      {"xml", "fields_over_limit",
       [](std::size_t s) {
         std::string fields = XmlFields(s / 40, R"(fieldtype="i4")");
         return XmlRepeated(s, fields, "");
       }},
      {"xml", "nested_at_limit",
       [](std::size_t s) { return XmlRepeated(s, "", Nested(kMaxXmlDepth - 2)); }},
      {"xml", "nested_over_limit",
       [](std::size_t s) { return XmlRepeated(s, "", Nested(kMaxXmlDepth * 8)); }},
      {"xml", "long_values",
       [=](std::size_t s) {
         return Filled(s, xml, [](std::size_t r) { return LongTexts(r, string(32767, 'x')); });
       }},
      {"xml", "long_values_references",
       [=](std::size_t s) {
         return Filled(s, xml, [](std::size_t r) { return LongTexts(r, string(32767, '\xe7')); });
       }},
      {"xml", "long_values_utf8",
       [=](std::size_t s) {
         return Filled(s, utf8, [](std::size_t r) { return LongTexts(r, string(32767, '\xe7')); });
       }},
      {"xml", "combining_accents",
       [](std::size_t s) {
         return XmlRepeated(s, R"(<FIELD attrname="T" fieldtype="string" WIDTH="32767"/>)",
                            "<ROW T=\"" + Repeated("a\xCC\x81", 10000) + "\"/>");
       }},
      {"xml", "many_small_elements", [](std::size_t s) { return XmlRepeated(s, "", "<x/>"); }},
      {"xml", "distinct_element_names",
       [](std::size_t s) {
         return XmlCounted(s, [](std::size_t n) { return "<e" + std::to_string(n) + "/>"; });
       }},
      {"xml", "distinct_attribute_names",
       [](std::size_t s) {
         return XmlCounted(s, [](std::size_t n) { return "<x a" + std::to_string(n) + "=\"\"/>"; });
       }},
      {"xml", "distinct_instruction_names",
       [](std::size_t s) {
         return XmlCounted(s, [](std::size_t n) { return "<?p" + std::to_string(n) + "?>"; });
       }},
      {"xml", "duplicate_attributes",
       [](std::size_t s) { return XmlRepeated(s, "", "<x" + Repeated(" a=\"\"", 258) + "/>"); }},
      {"xml", "many_comments", [](std::size_t s) { return XmlRepeated(s, "", "<!---->"); }},
      {"xml", "control_characters", [](std::size_t s) { return XmlRepeated(s, "", "\x01"); }},
      {"xml", "undeclared_prefixes", [](std::size_t s) { return XmlRepeated(s, "", "<p:x/>"); }},
  };
}

// ---------------------------------------------------------------------------
// Runs

struct Outcome {
  std::string label;
  double peak_per_byte = 0;
  double allocated_per_byte = 0;
};

Outcome ReadOnce(const std::string& bytes) {
  Outcome outcome;
  const bench::HeapUse heap = bench::MeasureHeap(bytes.size(), [&] {
    try {
      const DataPacket packet = ReadPacket(bytes);
      outcome.label = "read " + std::to_string(packet.records.size()) + " records";
    } catch (const EDataPacketError& error) {
      outcome.label = std::string("refused: ") + error.what();
    }
  });
  if (outcome.label.size() > 90) outcome.label.resize(90);
  outcome.peak_per_byte = heap.peak_per_byte;
  outcome.allocated_per_byte = heap.allocated_per_byte;
  return outcome;
}

void ReadBench(benchmark::State& state, const std::string& bytes) {
  const Outcome outcome = ReadOnce(bytes);
  for (auto _ : state) {
    try {
      benchmark::DoNotOptimize(ReadPacket(bytes));
    } catch (const EDataPacketError&) {
    }
  }
  const double megabytes = static_cast<double>(bytes.size()) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetLabel(outcome.label);
  state.counters["MB"] = megabytes;
  state.counters["s_per_MB"] = benchmark::Counter(
      megabytes, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["peak_B_per_B"] = outcome.peak_per_byte;
  state.counters["alloc_B_per_B"] = outcome.allocated_per_byte;
}

// Prints the usual table, then per shape the CPU time per MB as a ratio to
// the plain packet of the same form and size.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      Row row;
      row.name = run.run_name.function_name;
      const double megabytes = run.counters.at("MB");
      row.ms_per_mb = run.GetAdjustedCPUTime() / megabytes;  // the runs are in milliseconds
      row.peak = run.counters.at("peak_B_per_B");
      row.allocated = run.counters.at("alloc_B_per_B");
      row.label = run.report_label;
      rows_.push_back(row);
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::map<std::string, double> plain;  // "<form>/<size>" -> ms per MB
    for (const Row& row : rows_) {
      const std::size_t shape = row.name.find('/');
      const std::size_t size = row.name.rfind('/');
      if (row.name.substr(shape + 1, size - shape - 1) == "plain") {
        plain[row.name.substr(0, shape) + row.name.substr(size)] = row.ms_per_mb;
      }
    }
    std::printf("\n%-40s %10s %9s %10s %10s  %s\n", "shape", "ms/MB", "x plain", "peak B/B",
                "alloc B/B", "outcome");
    for (const Row& row : rows_) {
      const std::size_t shape = row.name.find('/');
      const std::size_t size = row.name.rfind('/');
      const auto base = plain.find(row.name.substr(0, shape) + row.name.substr(size));
      const double ratio =
          base != plain.end() && base->second > 0 ? row.ms_per_mb / base->second : 0;
      std::printf("%-40s %10.3f %9.2f %10.2f %10.2f  %s\n", row.name.c_str(), row.ms_per_mb, ratio,
                  row.peak, row.allocated, row.label.c_str());
    }
  }

 private:
  struct Row {
    std::string name;
    double ms_per_mb = 0;
    double peak = 0;
    double allocated = 0;
    std::string label;
  };
  std::vector<Row> rows_;
};

}  // namespace
}  // namespace pedidos

int main(int argc, char** argv) {
  // Before libxml2 allocates anything, so that its blocks are counted too.
  pedidos::bench::CountLibxml2Allocations();
  benchmark::Initialize(&argc, argv);
  for (const std::size_t mib : {1, 12}) {
    for (const pedidos::Shape& shape : pedidos::Shapes()) {
      // Each packet is made when its benchmark first runs (so that a filter
      // skips making the others) and kept for the repetitions.
      benchmark::RegisterBenchmark(
          (shape.form + "/" + shape.name + "/" + std::to_string(mib) + "MiB").c_str(),
          [shape, mib, bytes = std::string()](benchmark::State& state) mutable {
            if (bytes.empty()) bytes = shape.make(mib * pedidos::kMiB);
            pedidos::ReadBench(state, bytes);
          })
          ->Unit(benchmark::kMillisecond);
    }
  }
  pedidos::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

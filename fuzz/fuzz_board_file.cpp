// Bytes as a configuration copy ("rds_config.xml.N"): loaded as the board loads it (the port
// elements into port configurations, "rdsencoder" into the model), saved, loaded again into a
// second model, and the two compared field by field; the second save must print what the first
// printed. A value that changes on a round trip is a value a user loses after a restart.
#include <tinyxml2.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "rds/RDSEncoderConfig.h"
#include "rds/tests/model_dump_util.h"
#include "uecp/RDSPortConfig.h"

namespace {

constexpr int kPorts = 15;

struct Loaded {
  CRDSEncoderConfig config{nullptr, nullptr};
  std::array<CRDSPortConfig, kPorts> ports;
  std::array<bool, kPorts> used{};
};

uint32_t KindOf(const char* text) {
  if (text == nullptr) return CRDSPortConfig::kKindNone;
  if (std::strcmp(text, "Serial") == 0) return CRDSPortConfig::kKindSerial;
  if (std::strcmp(text, "UDP") == 0) return CRDSPortConfig::kKindUDP;
  if (std::strcmp(text, "TCP") == 0) return CRDSPortConfig::kKindTCP;
  return CRDSPortConfig::kKindNone;
}

// False when the document is not a configuration the board would take.
bool Load(tinyxml2::XMLDocument& doc, Loaded& out) {
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (root == nullptr || std::strcmp(root->Name(), "config") != 0) return false;
  const tinyxml2::XMLElement* ports = root->FirstChildElement("ports");
  const tinyxml2::XMLElement* encoder = root->FirstChildElement("rdsencoder");
  if (ports == nullptr || encoder == nullptr) return false;
  const tinyxml2::XMLElement* port = ports->FirstChildElement("port");
  for (int i = 0; i < kPorts && port != nullptr; ++i, port = port->NextSiblingElement("port")) {
    const uint32_t kind = KindOf(port->Attribute("Kind"));
    if (kind == CRDSPortConfig::kKindNone) continue;
    out.ports[i].SetKind(kind);
    out.ports[i].LoadXml(port);
    out.used[i] = true;
  }
  return out.config.LoadXml(encoder);
}

std::string Save(Loaded& in) {
  tinyxml2::XMLDocument doc;
  doc.InsertEndChild(doc.NewDeclaration("xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\""));
  tinyxml2::XMLElement* root = doc.NewElement("config");
  doc.InsertEndChild(root);
  tinyxml2::XMLElement* ports = root->InsertNewChildElement("ports");
  for (int i = 0; i < kPorts; ++i) {
    tinyxml2::XMLElement* port = ports->InsertNewChildElement("port");
    if (!in.used[i]) continue;
    port->SetAttribute("Kind", in.ports[i].GetKindName().c_str());
    in.ports[i].SaveXml(port);
  }
  zfuzz::Check(in.config.SaveXml(root->InsertNewChildElement("rdsencoder")), "the model saves");
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  return printer.CStr();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zfuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tinyxml2::XMLDocument doc;
  if (doc.Parse(reinterpret_cast<const char*>(data), size) != tinyxml2::XML_SUCCESS) return 0;
  Loaded first;
  if (!Load(doc, first)) return 0;
  const std::string saved = Save(first);

  tinyxml2::XMLDocument again;
  zfuzz::Check(again.Parse(saved.c_str(), saved.size()) == tinyxml2::XML_SUCCESS,
               "a saved copy parses");
  Loaded second;
  zfuzz::Check(Load(again, second), "a saved copy loads");
  if (DumpModel(first.config) != DumpModel(second.config)) {
    std::fprintf(stderr, "--- first\n%s\n--- second\n%s\n", DumpModel(first.config).c_str(),
                 DumpModel(second.config).c_str());
    zfuzz::Check(false, "the model is the same after a save and a load");
  }
  zfuzz::Check(Save(second) == saved, "a second save writes the same copy");
  return 0;
}

/*
 * Maps a port kind, given by name or by number, to a new serial, UDP or TCP port object. The name
 * form delegates to the number form. A null configuration, a null decoder or an unknown kind
 * yields null.
 */
#include "uecp/UECP_PortFactory.h"

#include "uecp/RDSPortConfig.h"
#include "uecp/UECP_Serial.h"
#include "uecp/UECP_TCP.h"
#include "uecp/UECP_UDP.h"

CUECP_Port* CUECP_PortFactory::CreateFromKindName(const std::string& kind,
                                                  CRDSPortConfig* config, CUECP_Decoder* decoder) {
  // Names are compared exactly, so case matters.
  if (kind == "Serial") return CreateFromKind(CRDSPortConfig::kKindSerial, config, decoder);
  if (kind == "UDP") return CreateFromKind(CRDSPortConfig::kKindUDP, config, decoder);
  if (kind == "TCP") return CreateFromKind(CRDSPortConfig::kKindTCP, config, decoder);
  return nullptr;
}

CUECP_Port* CUECP_PortFactory::CreateFromKind(uint32_t kind, CRDSPortConfig* config,
                                              CUECP_Decoder* decoder) {
  // Checked before anything is allocated.
  if (config == nullptr || decoder == nullptr) return nullptr;
  switch (kind) {
    case CRDSPortConfig::kKindSerial:
      return new CUECP_Serial(config, decoder);
    case CRDSPortConfig::kKindUDP:
      return new CUECP_UDP(config, decoder);
    case CRDSPortConfig::kKindTCP:
      return new CUECP_TCP(config, decoder);
    default:
      return nullptr;
  }
}

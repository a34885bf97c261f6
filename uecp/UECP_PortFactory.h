// Makes the UECP port a configuration asks for, so that the port base class needs to know
// none of its kinds.
#pragma once

#include <cstdint>
#include <string>

class CRDSPortConfig;
class CUECP_Decoder;
class CUECP_Port;

class CUECP_PortFactory {
 public:
  // A port of the kind a configuration names ("Serial", "UDP", "TCP", or kind 1..3); null for
  // any other. The port writes its kind into the configuration; the caller owns it.
  static CUECP_Port* CreateFromKindName(const std::string& kind, CRDSPortConfig* config,
                                        CUECP_Decoder* decoder);
  static CUECP_Port* CreateFromKind(uint32_t kind, CRDSPortConfig* config, CUECP_Decoder* decoder);
};

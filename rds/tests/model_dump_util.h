// A text dump of every stored field of the encoder data model, written independently of the
// XML writer, so two models can be compared field by field in tests.
#pragma once

#include <string>

class CRDSEncoderConfig;

std::string DumpModel(const CRDSEncoderConfig& config);
std::string LoadText(const std::string& path);

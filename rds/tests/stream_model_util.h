// Board models that the golden stream test and the generator benchmark share, so both look at
// the same streams: a rich model with every group type in its sequence and a minimal station.
#pragma once

#include <cstdint>

#include "rds/RDSEncoderConfig.h"

// Every group type in the sequence, 16 data sets of four programmes, an RT+ application,
// cyclic TDC, IH, EWS and TMC data, clock time on.
void BuildRichModel(CRDSEncoderConfig& config);

// One data set as a small station runs it: PI, PS, a 64-character radiotext, TP, sequence
// 0A 0A 0A 0A 2A, clock time on.
void BuildMinimalStation(CRDSEncoderConfig& config, uint32_t dsn, uint16_t pi, const char* ps);

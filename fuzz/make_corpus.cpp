// Writes the seed corpora of the fuzz targets into <folder>/<what>/: UECP frames and element
// records for the UECP targets, configuration copies written by the model's own saver for the
// board-file target, and pipe requests for the pipe target.
//
//   make_corpus <folder>
#include <tinyxml2.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "rds/RDSEncoderConfig.h"
#include "rds/RDSProgramme.h"
#include "server/RDS_Server.h"
#include "zklib/Message.h"

namespace {

namespace fs = std::filesystem;
using zfuzz::Bytes;

// Message fields of elements that reach most handler families: PI, PS, DI, PTY, RT, AF, data-set
// select, group sequence, a message request, ODA, TDC, TMC, in-house, clock.
const std::vector<Bytes> kFields = {
    {0x01, 0x00, 0x00, 0xC2, 0x01},
    {0x02, 0x00, 0x00, 'N', 'E', 'W', 'S', ' ', ' ', ' ', ' '},
    {0x04, 0x00, 0x00, 0x05},
    {0x07, 0x00, 0x00, 0x0A},
    {0x0A, 0x00, 0x00, 0x0C, 0x21, 'R', 'A', 'D', 'I', 'O', 'T', 'E', 'X', 'T', ' ', '1'},
    {0x13, 0x00, 0x00, 0x05, 0x00, 0x00, 0xE2, 0x01, 0x05},
    {0x1C, 0x02},
    {0x16, 0x00, 0x03, 0x00, 0x04, 0x00},
    {0x17, 0x02, 0x02, 0x00, 0x00},
    {0x40, 0x16, 0x4B, 0xD7, 0x02, 0x00, 0x00, 0x00},
    {0x46, 0x08, 0x4B, 0xD7, 0x00, 0x08, 0x20, 0x12, 0x21, 0xA4},
    {0x26, 0x06, 0x00, 0x41, 0x01, 0x02, 0x03, 0x04},
    {0x30, 0x06, 0x44, 0x08, 0x08, 0x65, 0x12, 0x34},
    {0x25, 0x06, 0x00, 0x0C, 0x01, 0x02, 0x03, 0x04},
    {0x0D, 0x19, 0x0C, 0x0C, 0x0A, 0x1E, 0x00, 0x00, 0x02},
};

// Writes the bytes as the file's whole content, replacing any earlier content, so running the tool
// again refreshes the seeds.
void Write(const fs::path& file, const Bytes& bytes) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Builds a board file with the model's own SaveXml, so the seed has the layout the loader reads:
// programme data in data set 1, a second programme in data set 2, addresses, and a ports section
// with one TCP, one UDP and one serial port.
std::string RichConfig() {
  // No generator or decoder is attached; the model is only used to write the file.
  CRDSEncoderConfig config(nullptr, nullptr);
  // Data set 1 is at index 0, and its programme is the one Reset made, with PSN 1.
  CRDSProgramme& p = *config.m_dataSets[0].m_programmes[0];
  p.m_pi = 0xC201;
  p.m_pty = 10;
  CRDSProgramme::CopyText(p.m_ps, CRDSProgramme::kPSLength, "ZORVIK  ");
  p.m_radiotext.push_back(std::make_unique<CRDS_RTMessage>());
  p.m_radiotext[0]->SetText("A radiotext of the station");
  p.m_af[0] = 226;
  p.m_af[1] = 1;
  p.m_af[2] = 5;
  // Data set 2 keeps its reset programme, so this one becomes its second, with PSN 2.
  config.m_dataSets[1].m_programmes.push_back(std::make_unique<CRDSProgramme>(2));
  config.m_siteAddresses = {1, 2};
  config.m_encoderAddresses = {3};
  tinyxml2::XMLDocument doc;
  // The skeleton holds the ports and an empty rdsencoder element for SaveXml to fill; the port
  // attributes are plain text and never pass through the model.
  doc.Parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<config><ports>"
      "<port Kind=\"TCP\" IP=\"127.0.0.1\" Port=\"3005\" ComMode=\"2\" TimeOutSeconds=\"60\" "
      "MaxConnections=\"4\"/>"
      "<port Kind=\"UDP\" IP=\"127.0.0.1\" Port=\"3006\"/>"
      "<port Kind=\"Serial\" Device=\"/dev/ttyS0\" BaudRate=\"9600\"/>"
      "</ports><rdsencoder/></config>");
  // SaveXml sleeps briefly after each data set, so this is the slowest step of the tool.
  config.SaveXml(doc.RootElement()->FirstChildElement("rdsencoder"));
  tinyxml2::XMLPrinter printer;
  doc.Print(&printer);
  return printer.CStr();
}

}  // namespace

int main(int argc, char** argv) {
  // Any number of arguments other than one folder ends the tool with exit code 2.
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_corpus <folder>\n");
    return 2;
  }
  const fs::path root = argv[1];
  // create_directories leaves existing folders as they are, so the tool can write into a used
  // folder.
  for (const char* what : {"uecp", "uecp_frames", "board_file", "pipe"})
    fs::create_directories(root / what);

  // The "all" seed: two zero bytes, then every frame back to back, so one input carries every
  // element.
  Bytes all = {0x00, 0x00};
  for (size_t i = 0; i < kFields.size(); ++i) {
    // Address 0 and SQC i+1, so the frames carry sequence counts 1 to 15.
    const Bytes frame =
        zfuzz::BuildFrame(0, static_cast<uint8_t>(i + 1), kFields[i].data(), kFields[i].size());
    // Each single-frame seed has two bytes before the frame; the second cycles through 0..4 from
    // one seed to the next.
    Bytes one = {0x00, static_cast<unsigned char>(i % 5)};
    one.insert(one.end(), frame.begin(), frame.end());
    Write(root / "uecp" / ("frame" + std::to_string(i)), one);
    all.insert(all.end(), frame.begin(), frame.end());

    // Three header bytes before the field: i*11 (0, 11, 22 and so on), the field's length, which
    // fits a byte for every field here, and the same i+1 as the frame's SQC.
    Bytes record = {static_cast<unsigned char>(i * 11), static_cast<unsigned char>(kFields[i].size()),
                    static_cast<unsigned char>(i + 1)};
    record.insert(record.end(), kFields[i].begin(), kFields[i].end());
    Write(root / "uecp_frames" / ("element" + std::to_string(i)), record);
  }
  Write(root / "uecp" / "all", all);

  const std::string rich = RichConfig();
  Write(root / "board_file" / "rich.xml", Bytes(rich.begin(), rich.end()));
  const std::string plain =
      "<?xml version=\"1.0\"?><config><ports/><rdsencoder CoravelPort=\"3003\"/></config>";
  Write(root / "board_file" / "plain.xml", Bytes(plain.begin(), plain.end()));

  // The requests are placed back to back, each after one byte that holds its GetCount cast to a
  // byte.
  Bytes pipe;
  for (uint8_t code : {CRDS_Server::kReqIdentity, CRDS_Server::kReqBoard, CRDS_Server::kReqProductsDir,
                       CRDS_Server::kReqProcessId, CRDS_Server::kReqLayout, CRDS_Server::kReqSetValue}) {
    CMessageClient message(code);
    pipe.push_back(static_cast<unsigned char>(message.GetCount()));
    pipe.insert(pipe.end(), message.begin(), message.end());
  }
  Write(root / "pipe" / "requests", pipe);
  return 0;
}

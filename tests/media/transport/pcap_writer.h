// Writes UDP datagrams into a classic pcap file (Ethernet link type) so that an
// independent dissector can read what a test sent.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace media_test {

class PcapWriter {
 public:
  explicit PcapWriter(const std::string& path) : file_(std::fopen(path.c_str(), "wb")) {
    if (file_ == nullptr) return;
    std::vector<uint8_t> h;
    Le32(h, 0xA1B2C3D4);  // microsecond timestamps
    Le16(h, 2);
    Le16(h, 4);
    Le32(h, 0);           // GMT offset
    Le32(h, 0);           // accuracy
    Le32(h, 65535);       // snap length
    Le32(h, 1);           // LINKTYPE_ETHERNET
    std::fwrite(h.data(), 1, h.size(), file_);
  }
  ~PcapWriter() {
    if (file_ != nullptr) std::fclose(file_);
  }
  bool ok() const { return file_ != nullptr; }

  // One IPv4/UDP datagram from src to dst (addresses and ports in host order).
  void AddUdp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f;
    for (int i = 0; i < 6; ++i) f.push_back(0x02);  // destination MAC
    for (int i = 0; i < 6; ++i) f.push_back(0x04);  // source MAC
    Be16(f, 0x0800);
    const size_t ip = f.size();
    const uint16_t total = static_cast<uint16_t>(20 + 8 + payload.size());
    f.push_back(0x45);
    f.push_back(0);
    Be16(f, total);
    Be16(f, static_cast<uint16_t>(++ip_id_));
    Be16(f, 0x4000);  // don't fragment
    f.push_back(64);
    f.push_back(17);  // UDP
    Be16(f, 0);       // checksum, below
    Be32(f, src);
    Be32(f, dst);
    uint32_t sum = 0;
    for (size_t i = ip; i < ip + 20; i += 2) sum += (f[i] << 8) | f[i + 1];
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    const uint16_t csum = static_cast<uint16_t>(~sum);
    f[ip + 10] = static_cast<uint8_t>(csum >> 8);
    f[ip + 11] = static_cast<uint8_t>(csum);
    Be16(f, sport);
    Be16(f, dport);
    Be16(f, static_cast<uint16_t>(8 + payload.size()));
    Be16(f, 0);  // no UDP checksum
    f.insert(f.end(), payload.begin(), payload.end());

    std::vector<uint8_t> rec;
    Le32(rec, 1700000000 + ip_id_);
    Le32(rec, 0);
    Le32(rec, static_cast<uint32_t>(f.size()));
    Le32(rec, static_cast<uint32_t>(f.size()));
    std::fwrite(rec.data(), 1, rec.size(), file_);
    std::fwrite(f.data(), 1, f.size(), file_);
  }

 private:
  static void Le16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
  }
  static void Le32(std::vector<uint8_t>& v, uint32_t x) {
    Le16(v, static_cast<uint16_t>(x));
    Le16(v, static_cast<uint16_t>(x >> 16));
  }
  static void Be16(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(static_cast<uint8_t>(x >> 8));
    v.push_back(static_cast<uint8_t>(x));
  }
  static void Be32(std::vector<uint8_t>& v, uint32_t x) {
    Be16(v, static_cast<uint16_t>(x >> 16));
    Be16(v, static_cast<uint16_t>(x));
  }

  std::FILE* file_;
  uint32_t ip_id_ = 0;
};

}  // namespace media_test

/*
 * Plays one voice file at a time through a process-wide player. Start stops any earlier playback,
 * opens a playback device at the file's rate and launches a thread that decodes AMR frames or
 * ".sil" records into 16-bit mono PCM. That thread copies the PCM into a ring of kWaveBlockCount
 * blocks, hands each full block to the device and waits for the device callback to give one back,
 * so free_blocks_ counts the blocks not queued. Stop clears running_, wakes the waiting thread and
 * joins it, and only then drops the device, the blocks and the source.
 */
#include "media/record/file_player.h"

#include <opencore-amrnb/interf_dec.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/audio/backend.h"
#include "platform/sys/log.h"
#include "platform/sys/thread_name.h"

namespace media {

const uint8_t AmrFrameBytes[16] = {12, 13, 15, 17, 19, 20, 26, 31, 5, 6, 5, 5, 0, 0, 0, 0};

namespace {
// 4608 bytes per block make 2304 samples, so one chunk read from the ring fills at most one block.
constexpr uint32_t kChunkSamples = kWaveBlockBytes / 2;  // one block of samples per write
constexpr int32_t kAmrRate = 8000;
constexpr uint32_t kAmrFrameSamples = 160;
}  // namespace

FilePlayer& FilePlayer::Instance() {
  // Created once and never deleted, so the destructor never runs for the shared player.
  static FilePlayer* instance = new FilePlayer();
  return *instance;
}

FilePlayer::~FilePlayer() { Stop(); }

int FilePlayer::Start(std::unique_ptr<SilkFileStreamSource> source) {
  std::lock_guard<std::mutex> hold(control_mu_);
  // The file playing now ends, and its thread is gone, before anything it
  // uses is released or replaced.
  StopLocked();
  if (!source) return 0;
  // AMR always plays at 8000 Hz; any other source plays at its own rate, or at 8000 Hz when it
  // reports 0 or less.
  const int32_t rate = source->Type() == "amr" ? kAmrRate : (source->SampleRate() > 0 ? source->SampleRate() : 8000);
  const int rc = OpenWaveOut(rate);
  if (rc != 0) {
    // The ring is closed here because source is destroyed on return.
    if (UnitCircleBuffer* ring = source->Ring()) ring->Close();
    return rc;
  }
  source_ = std::move(source);
  running_.store(true);
  // Set before the thread exists so ThreadRunning is already true when Start returns; ThreadMain
  // clears it as its last step.
  thread_active_.store(true);
  try {
    thread_ = std::thread(&FilePlayer::ThreadMain, this, source_.get());
  } catch (const std::system_error&) {
    running_.store(false);
    thread_active_.store(false);
    CloseWaveOut();
    source_.reset();
    return kPlayerNoDevice;
  }
  return 0;
}

int FilePlayer::Stop() {
  std::lock_guard<std::mutex> hold(control_mu_);
  StopLocked();
  return 0;
}

void FilePlayer::StopLocked() {
  {
    // running_ is set under block_mu_ so a player thread that has just checked the wait predicate
    // cannot miss the notify below and sleep forever.
    std::lock_guard<std::mutex> lock(block_mu_);
    running_.store(false);
  }
  block_cv_.notify_all();
  // The thread is joined before CloseWaveOut because it writes into blocks_ and device_, which are
  // freed right after.
  if (thread_.joinable()) thread_.join();
  CloseWaveOut();
  if (source_) {
    if (UnitCircleBuffer* ring = source_->Ring()) ring->Close();
    source_->TakeRing();
    source_.reset();  // closes its file
  }
}

SilkFileStreamSource* FilePlayer::CurrentSource() const {
  std::lock_guard<std::mutex> hold(control_mu_);
  return source_.get();
}

int FilePlayer::OpenWaveOut(int32_t sample_rate) {
  try {
    // 20 blocks of 4608 bytes, 92160 bytes in all, allocated on each start and freed again on
    // close.
    blocks_.assign(static_cast<size_t>(kWaveBlockBytes) * kWaveBlockCount, 0);
  } catch (const std::bad_alloc&) {
    sys::Log(sys::LogLevel::Error, "record", "no memory for the playback blocks");
    return kPlayerNoDevice;
  }
  std::fill(std::begin(block_fill_), std::end(block_fill_), 0u);
  current_block_ = 0;
  free_blocks_.store(kWaveBlockCount);
  bytes_written_.store(0);
  const audio::BlockFormat format{sample_rate, 1, 16};
  std::unique_ptr<audio::PlaybackDevice> device;
  // OnBlockDone runs on the device's callback thread, once for each block the device has finished.
  const int rc = audio::CurrentBackend().OpenPlayback(format, [this] { OnBlockDone(); }, &device);
  if (rc != audio::kOk || !device) {
    // No sound device is no reason to end the console: the file is not played.
    sys::Log(sys::LogLevel::Warning, "record", "no sound device: the file is not played");
    blocks_.clear();
    blocks_.shrink_to_fit();
    return kPlayerNoDevice;
  }
  device_ = std::move(device);
  device_rate_.store(sample_rate);
  return 0;
}

void FilePlayer::CloseWaveOut() {
  if (device_) {
    // Queued blocks are dropped (no callback follows) before the device and
    // the blocks go.
    device_->Reset();
    device_->Close();
    device_.reset();
  }
  device_rate_.store(0);
  blocks_.clear();
  blocks_.shrink_to_fit();
  // Reset drops the queued blocks without callbacks, so the count is restored here by hand.
  free_blocks_.store(kWaveBlockCount);
}

void FilePlayer::OnBlockDone() {
  {
    std::lock_guard<std::mutex> lock(block_mu_);
    // The count is raised under block_mu_ because the waiter in WriteWaveOut checks free_blocks_
    // under this lock.
    free_blocks_.fetch_add(1);
  }
  block_cv_.notify_all();
}

bool FilePlayer::WriteWaveOut(const uint8_t* data, uint32_t bytes) {
  while (bytes > 0) {
    if (!Running() || !device_) return false;
    // Worked: at fill 4000, 320 bytes just go in and fill becomes 4320. At fill 4500, room is 108:
    // those 108 bytes complete the block, which is sent, and the remaining 212 start the next
    // block once a block comes back.
    uint8_t* block = blocks_.data() + static_cast<size_t>(current_block_) * kWaveBlockBytes;
    uint32_t& fill = block_fill_[current_block_];
    const uint32_t room = kWaveBlockBytes - fill;
    if (bytes < room) {
      std::memcpy(block + fill, data, bytes);
      fill += bytes;
      return true;
    }
    std::memcpy(block + fill, data, room);
    fill = kWaveBlockBytes;
    // The block is counted as taken before Write, so the callback's increment for it always
    // follows this decrement.
    free_blocks_.fetch_sub(1);
    if (device_->Write(block, kWaveBlockBytes) != audio::kOk) {
      free_blocks_.fetch_add(1);
      return false;
    }
    bytes_written_.fetch_add(kWaveBlockBytes);
    {
      // Wait for a block to come back, or for a stop.
      std::unique_lock<std::mutex> lock(block_mu_);
      block_cv_.wait(lock, [this] { return free_blocks_.load() > 0 || !running_.load(); });
    }
    if (!Running()) return false;
    current_block_ = (current_block_ + 1) % kWaveBlockCount;
    // The block moved to starts empty; a free block had to exist before the thread could get here.
    block_fill_[current_block_] = 0;
    data += room;
    bytes -= room;
  }
  return true;
}

void FilePlayer::FlushWaveOut() {
  if (!Running() || !device_) return;
  uint32_t& fill = block_fill_[current_block_];
  // The partial block is sent without waiting for it to come back; only a file's natural end calls
  // this.
  if (fill == 0) return;
  uint8_t* block = blocks_.data() + static_cast<size_t>(current_block_) * kWaveBlockBytes;
  free_blocks_.fetch_sub(1);
  if (device_->Write(block, fill) != audio::kOk) {
    free_blocks_.fetch_add(1);
    return;
  }
  bytes_written_.fetch_add(fill);
  fill = 0;
}

void FilePlayer::ThreadMain(SilkFileStreamSource* source) {
  sys::NameThisThread("file-player");
  // Type "amr" plays from the file path. Every other type goes to PlaySilk, which returns at once
  // unless the type is "silk" or "sil".
  if (source->Type() == "amr") {
    PlayAmrFile(source->AmrPath());
  } else {
    PlaySilk(source);
  }
  thread_active_.store(false);
}

void FilePlayer::PlaySilk(SilkFileStreamSource* source) {
  UnitCircleBuffer* ring = source->Ring();
  if (ring == nullptr || (source->Type() != "silk" && source->Type() != "sil")) return;
  // Records may decode to more than a block (200 ms at 24000 Hz is 4800
  // samples), so the ring is emptied a block at a time; Read copies, also
  // across the ring's end.
  std::vector<int16_t> chunk(kChunkSamples);
  bool ended = false;
  while (Running()) {
    SilRecord record;
    // A nonzero result counts as the end of the file and leads to the flush below; the record's
    // data is deleted here with delete[].
    if (source->Storage().ReadRecord(&record) != 0) {
      ended = true;
      break;
    }
    if (!Running()) {
      delete[] record.data;
      break;
    }
    // A decode failure or a stop marks the source kFileEnded and ends without flushing the partial
    // block.
    const int rc = source->DecodeRecord(record, ring);
    delete[] record.data;
    if (rc != 0 || !Running()) {
      source->SetState(kFileEnded);
      break;
    }
    bool written = true;
    while (written && ring->FillCount() > 0) {
      // Worked: 4800 decoded samples leave in chunks of 2304, 2304 and 192 samples, that is 4608,
      // 4608 and 384 bytes.
      const uint32_t n = std::min<uint32_t>(ring->FillCount(), kChunkSamples);
      if (ring->Read(chunk.data(), n) != 0) break;
      written = WriteWaveOut(reinterpret_cast<const uint8_t*>(chunk.data()), n * 2);
    }
    if (!written) break;
  }
  if (ended) FlushWaveOut();
  // The ring is closed on every way out of the loop.
  ring->Close();
}

int FilePlayer::PlayAmrFile(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    sys::Log(sys::LogLevel::Warning, "record", "%s: %s", path.c_str(), std::strerror(errno));
    return 1;
  }
  char magic[6];
  // The file must start with the six bytes "#!AMR\n"; a file that is shorter or starts otherwise
  // plays nothing.
  if (std::fread(magic, 1, sizeof(magic), file) != sizeof(magic) || std::memcmp(magic, "#!AMR\n", 6) != 0) {
    sys::Log(sys::LogLevel::Warning, "record", "%s: not an AMR file", path.c_str());
    std::fclose(file);
    return 1;
  }
  void* decoder = Decoder_Interface_init();
  if (decoder == nullptr) {
    std::fclose(file);
    return 1;
  }
  uint8_t frame[32];
  int16_t pcm[kAmrFrameSamples];
  uint8_t bytes[kAmrFrameSamples * 2];
  bool ended = false;
  while (Running()) {
    const int header = std::fgetc(file);
    if (header == EOF) {
      ended = true;
      break;
    }
    frame[0] = static_cast<uint8_t>(header);
    // Bits 3 to 6 of the header byte pick the table entry; for example, header 0x3C gives index 7.
    // The decoder gets the header byte followed by that many bytes.
    const size_t size = AmrFrameBytes[(header >> 3) & 0x0F];
    // A frame cut short at the file's end counts as the natural end, so the partial block is still
    // flushed.
    if (std::fread(frame + 1, 1, size, file) != size) {
      ended = true;
      break;
    }
    Decoder_Interface_Decode(decoder, frame, pcm, 0);
    for (uint32_t i = 0; i < kAmrFrameSamples; ++i) {
      // Samples are written low byte first, whatever the host's byte order: -2, stored as 0xFFFE,
      // gives 0xFE then 0xFF.
      bytes[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]));
      bytes[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(pcm[i]) >> 8);
    }
    if (!WriteWaveOut(bytes, sizeof(bytes))) break;
  }
  if (ended) FlushWaveOut();
  std::fclose(file);
  Decoder_Interface_exit(decoder);
  // This is 0 also when a stop or a failed device write ended the loop.
  return 0;
}

int StartFilePlayback(SilkFileStreamSource* source, const PcmFormat*, UnitCircleBuffer*) {
  // The player takes ownership of source; format and ring are ignored.
  return FilePlayer::Instance().Start(std::unique_ptr<SilkFileStreamSource>(source));
}

int StopFilePlayback(SilkFileStreamSource*, int) { return FilePlayer::Instance().Stop(); }

}  // namespace media

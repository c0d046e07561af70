// The black mask of a frame, computed without frame-sized temporaries of OpenCV's generic paths:
// - OpenCV's 8-bit HSV value is max(B, G, R) and its hue never exceeds 179, so the HSV threshold
//   is a threshold of max(B, G, R), one pass over the frame;
// - the masks hold only 0 and 255, so closing and opening run on rows packed 64 pixels to a word:
//   a dilation is the OR of each element row's span over the rows it covers, an erosion the
//   dilation of the complement (outside the image a dilation sees clear pixels and an erosion set
//   ones, as with OpenCV's default constant border), and the median filter is a count of set
//   pixels in the window (image edge replicated).
// Each step gives the same pixels as the corresponding OpenCV call; the unit tests compare them.
#include "vexa_core/black_target.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vexa
{
namespace
{
// Element sizes and median apertures beyond these go through OpenCV itself.
const int kMaxOwnKernel = 31;

void thresholdValue(const cv::Mat& frame, int v_max, cv::Mat& raw)
{
  raw.create(frame.size(), CV_8UC1);
  const uchar limit = static_cast<uchar>(v_max);
  for (int y = 0; y < frame.rows; ++y)
  {
    const uchar* src = frame.ptr<uchar>(y);
    uchar* dst = raw.ptr<uchar>(y);
    int x = 0;
#if CV_SIMD128
    const cv::v_uint8x16 vlimit = cv::v_setall_u8(limit);
    for (; x + 16 <= frame.cols; x += 16)
    {
      cv::v_uint8x16 b, g, r;
      cv::v_load_deinterleave(src + 3 * x, b, g, r);
      cv::v_store(dst + x, cv::v_max(b, cv::v_max(g, r)) <= vlimit);
    }
#endif
    for (; x < frame.cols; ++x)
    {
      const uchar* p = src + 3 * x;
      dst[x] = std::max(p[0], std::max(p[1], p[2])) <= limit ? 255 : 0;
    }
  }
}

// Half-widths of the element's rows (-1: empty row); false when a row is not one span centred
// on the anchor column, which the elliptical element never has.
bool elementSpans(const cv::Mat& element, std::vector<int>& half)
{
  const int c = element.cols / 2;
  half.assign(element.rows, -1);
  for (int i = 0; i < element.rows; ++i)
  {
    const uchar* row = element.ptr<uchar>(i);
    int first = -1, last = -1;
    for (int j = 0; j < element.cols; ++j)
      if (row[j])
      {
        if (first < 0)
          first = j;
        last = j;
      }
    if (first < 0)
      continue;
    for (int j = first; j <= last; ++j)
      if (!row[j])
        return false;
    if (c - first != last - c)
      return false;
    half[i] = c - first;
  }
  return true;
}

// A binary mask packed 64 pixels to a word (pixel x of a row is bit x % 64 of word x / 64);
// bits past the last column are kept clear.
struct BitMask
{
  int rows = 0, cols = 0, words = 0;
  uint64_t tail = 0;  // the valid bits of each row's last word
  std::vector<uint64_t> data;

  void create(int r, int c)
  {
    rows = r;
    cols = c;
    words = (c + 63) / 64;
    tail = (c % 64) ? ((uint64_t(1) << (c % 64)) - 1) : ~uint64_t(0);
    data.resize(static_cast<size_t>(rows) * words);
  }
  uint64_t* row(int y) { return data.data() + static_cast<size_t>(y) * words; }
  const uint64_t* row(int y) const { return data.data() + static_cast<size_t>(y) * words; }
};

void pack(const cv::Mat& mask, BitMask& bits)
{
  bits.create(mask.rows, mask.cols);
  for (int y = 0; y < mask.rows; ++y)
  {
    const uchar* m = mask.ptr<uchar>(y);
    uint64_t* w = bits.row(y);
    std::fill(w, w + bits.words, 0);
    int x = 0;
#if CV_SIMD128
    for (; x + 64 <= mask.cols; x += 64)
    {
      uint64_t word = 0;
      for (int k = 0; k < 4; ++k)
        word |= static_cast<uint64_t>(static_cast<unsigned>(cv::v_signmask(cv::v_load(m + x + 16 * k))) & 0xffffu)
                << (16 * k);
      w[x / 64] = word;
    }
#endif
    for (; x < mask.cols; ++x)
      if (m[x] & 0x80)
        w[x / 64] |= uint64_t(1) << (x % 64);
  }
}

// Eight mask bytes (0 or 255) for each byte of bits.
struct ByteSpread
{
  uint64_t bytes[256];
  ByteSpread()
  {
    for (int b = 0; b < 256; ++b)
    {
      bytes[b] = 0;
      for (int i = 0; i < 8; ++i)
        if (b & (1 << i))
          bytes[b] |= uint64_t(0xff) << (8 * i);
    }
  }
};

void unpack(const BitMask& bits, cv::Mat& mask)
{
  static const ByteSpread spread;
  mask.create(bits.rows, bits.cols, CV_8UC1);
  for (int y = 0; y < bits.rows; ++y)
  {
    const uint64_t* w = bits.row(y);
    uchar* m = mask.ptr<uchar>(y);
    int x = 0;
    for (; x + 8 <= bits.cols; x += 8)
    {
      const uint64_t v = spread.bytes[(w[x / 64] >> (x % 64)) & 0xff];
      std::memcpy(m + x, &v, 8);  // byte i of v is pixel x + i on a little-endian machine
    }
    for (; x < bits.cols; ++x)
      m[x] = static_cast<uchar>(-static_cast<int>((w[x / 64] >> (x % 64)) & 1));
  }
}

void complement(BitMask& bits)
{
  for (int y = 0; y < bits.rows; ++y)
  {
    uint64_t* w = bits.row(y);
    for (int i = 0; i < bits.words; ++i)
      w[i] = ~w[i];
    w[bits.words - 1] &= bits.tail;
  }
}

// One pixel left and right: out = in | in shifted both ways, with the carries across words.
void spreadByOne(const uint64_t* in, uint64_t* out, int words, uint64_t tail)
{
  for (int i = 0; i < words; ++i)
  {
    const uint64_t prev = i > 0 ? in[i - 1] >> 63 : 0;
    const uint64_t next = i + 1 < words ? in[i + 1] << 63 : 0;
    out[i] = in[i] | (in[i] << 1) | prev | (in[i] >> 1) | next;
  }
  out[words - 1] &= tail;
}

// One dilation of src into dst (zero outside the image, the border OpenCV's dilation uses).
// spread[w] holds every row taken over [x - w, x + w].
void dilateBits(const BitMask& src, BitMask& dst, const std::vector<int>& half, std::vector<BitMask>& spread)
{
  const int r = static_cast<int>(half.size()) / 2;
  const int max_half = *std::max_element(half.begin(), half.end());
  if (static_cast<int>(spread.size()) < max_half + 1)
    spread.resize(max_half + 1);
  for (int w = 1; w <= max_half; ++w)
  {
    const BitMask& from = w == 1 ? src : spread[w - 1];
    spread[w].create(src.rows, src.cols);
    for (int y = 0; y < src.rows; ++y)
      spreadByOne(from.row(y), spread[w].row(y), src.words, src.tail);
  }
  dst.create(src.rows, src.cols);
  for (int y = 0; y < src.rows; ++y)
  {
    uint64_t* out = dst.row(y);
    std::fill(out, out + dst.words, 0);
    for (int i = 0; i < static_cast<int>(half.size()); ++i)
    {
      const int sy = y + i - r;
      if (half[i] < 0 || sy < 0 || sy >= src.rows)
        continue;
      const uint64_t* in = half[i] == 0 ? src.row(sy) : spread[half[i]].row(sy);
      for (int k = 0; k < dst.words; ++k)
        out[k] |= in[k];
    }
  }
}

// Median of a 0/255 mask: 255 where at least half the window (image edge replicated) is set.
void binaryMedian(const cv::Mat& src, cv::Mat& dst, int ksize)
{
  const int rows = src.rows, cols = src.cols;
  const int r = ksize / 2;
  const uint16_t need = static_cast<uint16_t>((ksize * ksize + 1) / 2);
  std::vector<uint16_t> column(cols, 0);
  std::vector<uint16_t> padded(cols + 2 * r), total(cols);
  auto rowAt = [&](int y) { return src.ptr<uchar>(std::min(std::max(y, 0), rows - 1)); };
  for (int i = -r; i <= r; ++i)
  {
    const uchar* s = rowAt(i);
    for (int x = 0; x < cols; ++x)
      column[x] = static_cast<uint16_t>(column[x] + (s[x] >> 7));
  }
  for (int y = 0; y < rows; ++y)
  {
    if (y > 0)
    {
      const uchar* add = rowAt(y + r);
      const uchar* sub = rowAt(y - r - 1);
      for (int x = 0; x < cols; ++x)
        column[x] = static_cast<uint16_t>(column[x] + (add[x] >> 7) - (sub[x] >> 7));
    }
    std::copy(column.begin(), column.end(), padded.begin() + r);
    std::fill(padded.begin(), padded.begin() + r, column[0]);
    std::fill(padded.begin() + r + cols, padded.end(), column[cols - 1]);
    // Window sums in 16 bits: at most 31 x 31 set pixels.
    std::copy(padded.begin(), padded.begin() + cols, total.begin());
    for (int j = 1; j < ksize; ++j)
    {
      const uint16_t* p = padded.data() + j;
      for (int x = 0; x < cols; ++x)
        total[x] = static_cast<uint16_t>(total[x] + p[x]);
    }
    uchar* out = dst.ptr<uchar>(y);
    for (int x = 0; x < cols; ++x)
      out[x] = total[x] >= need ? 255 : 0;
  }
}

}  // namespace

void buildBlackMask(const BlackTargetParams& params, const cv::Mat& frame, cv::Mat& raw_mask,
                    cv::Mat& processed_mask)
{
  if (frame.empty())
  {
    raw_mask.release();
    processed_mask.release();
    return;
  }
  CV_Assert(frame.type() == CV_8UC3);
  // Fresh buffers: the caller may hand in matrices that share pixels.
  raw_mask = cv::Mat();
  processed_mask = cv::Mat();
  thresholdValue(frame, params.black_v_max, raw_mask);

  const int k = params.morphology_kernel_size;
  const cv::Mat element = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(k, k), cv::Point(-1, -1));
  std::vector<int> half;
  const bool own = k <= kMaxOwnKernel && params.median_blur_size <= kMaxOwnKernel && elementSpans(element, half);
  if (!own)
  {
    processed_mask = raw_mask.clone();
    if (params.close_iterations > 0)
      cv::morphologyEx(processed_mask, processed_mask, cv::MORPH_CLOSE, element, cv::Point(-1, -1),
                       params.close_iterations, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    if (params.open_iterations > 0)
      cv::morphologyEx(processed_mask, processed_mask, cv::MORPH_OPEN, element, cv::Point(-1, -1),
                       params.open_iterations, cv::BORDER_CONSTANT, cv::morphologyDefaultBorderValue());
    cv::medianBlur(processed_mask, processed_mask, params.median_blur_size);
    return;
  }

  // Erosion is the dilation of the complement: outside the image the erosion sees set pixels,
  // the complement's dilation clear ones.
  cv::Mat morphed;  // the median's input; the raw mask itself when nothing changes it
  if (k > 1 && (params.close_iterations > 0 || params.open_iterations > 0))
  {
    BitMask current, next;
    std::vector<BitMask> spread;
    pack(raw_mask, current);
    auto dilate = [&](int times) {
      for (int i = 0; i < times; ++i)
      {
        dilateBits(current, next, half, spread);
        std::swap(current, next);
      }
    };
    auto erode = [&](int times) {
      if (times == 0)
        return;
      complement(current);
      dilate(times);
      complement(current);
    };
    dilate(params.close_iterations);
    erode(params.close_iterations);
    erode(params.open_iterations);
    dilate(params.open_iterations);
    unpack(current, morphed);
  }
  else
  {
    morphed = raw_mask;
  }
  processed_mask.create(frame.size(), CV_8UC1);
  binaryMedian(morphed, processed_mask, params.median_blur_size);
}

}  // namespace vexa

// The program's main icon, decoded from the Windows icon file compiled into the program.
#include "icon.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern const unsigned char pelorin_icon[];
extern const std::size_t pelorin_icon_size;

namespace platform::fltk {

namespace {

std::uint32_t little_endian(const unsigned char* p, int bytes)
{
    std::uint32_t value = 0;
    for (int i = bytes - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

// Reads the first image of an icon file: 4 bits per pixel with a 16-colour palette and
// a transparency mask, as the file in res/ holds.
std::unique_ptr<Fl_RGB_Image> decode(const unsigned char* file, std::size_t size)
{
    if (size < 22 || little_endian(file + 4, 2) < 1)
        return nullptr;
    std::uint32_t offset = little_endian(file + 18, 4);
    if (offset + 40 > size)
        return nullptr;
    const unsigned char* dib = file + offset;
    int width = static_cast<int>(little_endian(dib + 4, 4));
    int height = static_cast<int>(little_endian(dib + 8, 4)) / 2;
    std::uint32_t header = little_endian(dib, 4);
    if (little_endian(dib + 14, 2) != 4 || width <= 0 || height <= 0 || width > 256 || height > 256)
        return nullptr;
    const unsigned char* palette = dib + header;
    const std::size_t colour_stride = ((static_cast<std::size_t>(width) * 4 + 31) / 32) * 4;
    const std::size_t mask_stride = ((static_cast<std::size_t>(width) + 31) / 32) * 4;
    const unsigned char* colours = palette + std::size_t{16} * 4;  // 16 colours of 4 bytes
    const unsigned char* mask = colours + colour_stride * static_cast<std::size_t>(height);
    if (mask + mask_stride * static_cast<std::size_t>(height) > file + size)
        return nullptr;

    // Static: Fl_RGB_Image keeps a pointer to these pixels, not a copy, for as long as it lives.
    static std::vector<unsigned char> rgba;
    rgba.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    unsigned char* pixel = rgba.data();  // top row first, as FLTK wants it
    for (int y = 0; y < height; ++y) {
        const unsigned char* colour_row = colours + colour_stride * static_cast<std::size_t>(height - 1 - y);
        const unsigned char* mask_row = mask + mask_stride * static_cast<std::size_t>(height - 1 - y);
        for (int x = 0; x < width; ++x) {
            int index = (colour_row[x / 2] >> (x % 2 ? 0 : 4)) & 0xf;
            bool transparent = (mask_row[x / 8] >> (7 - x % 8)) & 1;
            pixel[0] = palette[index * 4 + 2];
            pixel[1] = palette[index * 4 + 1];
            pixel[2] = palette[index * 4 + 0];
            pixel[3] = transparent ? 0 : 255;
            pixel += 4;
        }
    }
    return std::make_unique<Fl_RGB_Image>(rgba.data(), width, height, 4);
}

}  // namespace

const Fl_RGB_Image* main_icon()
{
    static const std::unique_ptr<Fl_RGB_Image> icon = decode(pelorin_icon, pelorin_icon_size);
    return icon.get();
}

}  // namespace platform::fltk

#pragma once

#include <string>
#include <string_view>

namespace ruda::support {

// "JPEG", "PNG", "GIF", "TIFF", "BMP", "PCX", "SVG", "PSD", "SWF", "WMF", "EMF", "EPS", "TGA",
// "ICO", "CUR", "WEBP", "ANI", "IFF" from the first 16 bytes; "" for fewer than 16 bytes or an
// unknown prefix.
std::string_view ImageType(std::string_view bytes);
// MIME type of a file extension (dots removed, case ignored); "application/octet-stream" when the
// table does not know it.
std::string_view MimeType(std::string_view extension);

}  // namespace ruda::support

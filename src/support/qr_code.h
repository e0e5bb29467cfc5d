#pragma once

// QR codes (libqrencode underneath): the module matrix of a text, and the matrix drawn with
// half-block characters for a terminal.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ruda::support {

struct QrMatrix {
  int size = 0;               // modules per side, without the quiet zone
  std::vector<bool> modules;  // row by row; true is dark

  bool Dark(int x, int y) const {
    return x >= 0 && y >= 0 && x < size && y < size && modules[y * size + x];
  }
};

// Byte mode, error correction level M, the smallest version that holds the text. nullopt when
// the text is too long for any version.
std::optional<QrMatrix> EncodeQr(std::string_view text);

// Two module rows per text line ("▀", "▄", "█", " "), with a quiet zone of four modules. With
// colour, each line sets black on white and resets at its end, so the code reads right on a dark
// terminal too; without, dark modules are drawn as block characters in the terminal's own colour.
std::string DrawQrForTerminal(const QrMatrix& matrix, bool colour);

}  // namespace ruda::support

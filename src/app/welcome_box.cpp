/*
 * Lays out two framed text boxes, one per language, from fixed texts and the link and address
 * given by the caller. welcomeBoxes hands seven texts at a time to box, which builds the frame row
 * by row and pads the inner rows through textLine. Widths are measured with characterCount and not
 * in bytes, because Cyrillic letters and frame pieces take more than one byte each in UTF-8.
 */
#include "app/welcome_box.hpp"

#include <array>

namespace vexa::app {
namespace {

constexpr size_t kInnerWidth = 58;  // characters between the two vertical bars

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string textLine(std::string_view text) {
  // The 2 stands for the two spaces after the left bar. "Welcome!" has 8 characters, so 10 are
  // used and 48 spaces follow. A text of more than 56 characters gets no padding and makes its row
  // longer.
  const size_t used = 2 + characterCount(text);
  return "║  " + std::string(text) + std::string(used < kInnerWidth ? kInnerWidth - used : 0, ' ') +
         "║\n";
}

std::string box(const std::array<std::string_view, 7>& texts, std::string_view channelLink,
                std::string_view webAddress) {
  std::string out = "╔" + repeat("═", kInnerWidth) + "╗\n";
  // The position in the array decides the place in the box: texts 0 to 4 come first, texts 5 and 6
  // form a block between empty rows.
  for (size_t i = 0; i < 5; ++i) out += textLine(texts[i]);
  out += textLine("");
  out += textLine(texts[5]);
  out += textLine(texts[6]);
  out += textLine("");
  out += textLine(channelLink);
  const size_t addressLength = characterCount(webAddress);
  // The address sits in the bottom edge after 12 frame pieces: 20 characters leave a tail of 58 -
  // 12 - 20 = 26. The comparison comes first because the unsigned subtraction would wrap for an
  // address of more than 46 characters.
  const size_t tail = 12 + addressLength < kInnerWidth ? kInnerWidth - 12 - addressLength : 0;
  out += "╚" + repeat("═", 12) + std::string(webAddress) + repeat("═", tail) + "╝\n";
  return out;
}

}  // namespace

size_t characterCount(std::string_view utf8) {
  size_t count = 0;
  for (unsigned char c : utf8) {
    if ((c & 0xC0) != 0x80) ++count;  // continuation bytes do not start a character
  }
  return count;
}

std::string welcomeBoxes(std::string_view channelLink, std::string_view webAddress) {
  static constexpr std::array<std::string_view, 7> kRussian{
      "Добро пожаловать!",
      "Вы подключены к нашей защищённой сети.",
      "Убедитесь, что расширение браузера активно.",
      "Спасибо, что выбрали нашу технологию!",
      "Желаем отличного времяпрепровождения!",
      "Загляни в расширение — там наши партнёры и много",
      "всего крутого!",
  };
  static constexpr std::array<std::string_view, 7> kEnglish{
      "Welcome!",
      "You are now connected to our secure network.",
      "Please make sure the browser extension is enabled.",
      "Thanks for using our tech!",
      "Have a great time!",
      "Check out our partners in the extension —",
      "they're awesome!",
  };
  return "\n" + box(kRussian, channelLink, webAddress) + "\n" +
         box(kEnglish, channelLink, webAddress) + "\n";
}

}  // namespace vexa::app

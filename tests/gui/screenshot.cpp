/*
 * Compares a window picture with a stored PNG, or overwrites that PNG when an update is asked for.
 * The update check comes first, so in that mode nothing is compared and only a failed save gives a
 * message. Otherwise a missing reference, a different size and too many differing pixels are
 * looked for in that order; each of them saves the actual picture and returns a text that names
 * it, while an empty string means a match.
 */
#include "tests/gui/screenshot.h"

#include <gtest/gtest.h>

#include <QDir>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace tavro::testing {
namespace {

// The comparison uses `>`, so a channel that is off by exactly 48 still matches.
constexpr int kChannelTolerance = 48;      // of 255
constexpr double kDifferingFraction = 0.01;  // of the pixels

bool updating() {
  if (const char* e = std::getenv("TAVRO_UPDATE_REFERENCES"); e && std::strcmp(e, "1") == 0)
    return true;
  for (const std::string& arg : ::testing::internal::GetArgvs())
    if (arg == "--update-references") return true;
  return false;
}

// The largest channel difference counts, not the sum: (10, 20, 30) against (10, 80, 40) with equal
// alpha gives 60, which is over the tolerance.
int channelDistance(QRgb a, QRgb b) {
  return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                   std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
}

}  // namespace

std::string compareWithReference(const QImage& picture, const std::string& name) {
  const QImage actual = picture.convertToFormat(QImage::Format_ARGB32);
  const QString reference = QString::fromStdString(std::string(TAVRO_GUI_REFERENCES) + "/" + name + ".png");
  if (updating()) {
    return actual.save(reference) ? std::string() : "cannot write " + reference.toStdString();
  }
  std::filesystem::create_directories(TAVRO_GUI_OUTPUT);
  const std::string out = std::string(TAVRO_GUI_OUTPUT) + "/" + name;
  const std::string actualPath = out + ".actual.png";
  QImage expected(reference);
  if (expected.isNull()) {
    actual.save(QString::fromStdString(actualPath));
    return "no reference " + reference.toStdString() + "; the picture is " + actualPath;
  }
  expected = expected.convertToFormat(QImage::Format_ARGB32);
  if (expected.size() != actual.size()) {
    actual.save(QString::fromStdString(actualPath));
    return "size " + std::to_string(actual.width()) + "x" + std::to_string(actual.height()) +
           ", the reference's " + std::to_string(expected.width()) + "x" +
           std::to_string(expected.height()) + "; the picture is " + actualPath;
  }
  QImage diff(actual.size(), QImage::Format_ARGB32);
  long differing = 0;
  for (int y = 0; y < actual.height(); ++y) {
    for (int x = 0; x < actual.width(); ++x) {
      const QRgb a = actual.pixel(x, y);
      const bool off = channelDistance(a, expected.pixel(x, y)) > kChannelTolerance;
      differing += off;
      // Black becomes 170 and white 255, so the red stands out on a pale picture.
      const int grey = qGray(a) / 3 + 170;  // the picture faded, the differences red
      diff.setPixel(x, y, off ? qRgb(255, 0, 0) : qRgb(grey, grey, grey));
    }
  }
  // Rounded down: a picture of 346 by 41 has 14186 pixels, of which 141 may differ.
  const long allowed = static_cast<long>(kDifferingFraction * actual.width() * actual.height());
  if (differing <= allowed) return {};
  const std::string diffPath = out + ".diff.png";
  actual.save(QString::fromStdString(actualPath));
  diff.save(QString::fromStdString(diffPath));
  return std::to_string(differing) + " pixels differ (" + std::to_string(allowed) +
         " allowed) from " + reference.toStdString() + "; the picture is " + actualPath +
         ", the differences " + diffPath;
}

}  // namespace tavro::testing

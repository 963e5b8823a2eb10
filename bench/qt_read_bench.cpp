// Reading one PCX page through Qt 5's QImageReader with each plugin folder given: each folder
// is searched alone (Qt's own folders left out) in a process of its own, since Qt keeps the
// plugins it found for the life of a process. The pixels every folder's plugin decodes must
// agree before any time is reported.
//
//   qt_read_bench PAGE RUNS FOLDER...
// prints, per folder, the median and the fastest of RUNS reads (after one read not timed),
// and each folder's median over the first folder's.
#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// RGB bytes of the image, row padding left out.
QByteArray digest(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (int y = 0; y < rgb.height(); ++y) {
        hash.addData(reinterpret_cast<const char*>(rgb.constScanLine(y)), rgb.width() * 3);
    }
    return hash.result().toHex();
}

// The child's part: "DIGEST MEDIAN_MS FASTEST_MS" on stdout.
int timeOne(const QString& folder, const QString& page, int runs) {
    QCoreApplication::setLibraryPaths({folder});
    QImage image;
    if (!QImageReader(page, "pcx").read(&image)) {
        std::fprintf(stderr, "%s: no plugin in %s reads it\n", qPrintable(page),
                     qPrintable(folder));
        return 1;
    }
    const QByteArray pixels = digest(image);
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        QImageReader reader(page, "pcx");
        if (!reader.read(&image)) {
            return 1;
        }
        times.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(times.begin(), times.end());
    std::printf("%s %.2f %.2f\n", pixels.constData(), times[times.size() / 2], times.front());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && QByteArray(argv[1]) == "--one") {
        return timeOne(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                       std::atoi(argv[4]));
    }
    if (argc < 4 || std::atoi(argv[2]) < 1) {
        std::fprintf(stderr, "usage: qt_read_bench PAGE RUNS FOLDER...\n");
        return 2;
    }
    QByteArray pixels;
    double first = 0;
    for (int i = 3; i < argc; ++i) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QString::fromLocal8Bit(argv[0]),
                    {"--one", QString::fromLocal8Bit(argv[i]), QString::fromLocal8Bit(argv[1]),
                     QString::fromLocal8Bit(argv[2])});
        if (!child.waitForFinished(-1) || child.exitCode() != 0) {
            return 1;
        }
        const QList<QByteArray> said = child.readAllStandardOutput().trimmed().split(' ');
        if (said.size() != 3) {
            return 1;
        }
        if (pixels.isEmpty()) {
            pixels = said[0];
        } else if (said[0] != pixels) {
            std::fprintf(stderr, "%s decodes other pixels than %s\n", argv[i], argv[3]);
            return 1;
        }
        const double median = said[1].toDouble();
        first = i == 3 ? median : first;
        std::printf("%-60s median %9.2f ms  fastest %9.2f ms  %6.2f x the first\n", argv[i], median,
                    said[2].toDouble(), median / first);
    }
    return 0;
}

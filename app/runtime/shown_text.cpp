#include "runtime/shown_text.h"

#include <QByteArrayView>
#include <QStringDecoder>

namespace tolvane::runtime {

namespace {

QString ShownPart(QByteArrayView part) {
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = utf8.decode(part);
    if (!utf8.hasError()) {
        return text;
    }
    // Qt decodes GB18030 through ICU; without it the replacement characters
    // of the UTF-8 reading are the best there is.
    QStringDecoder chinese("GB18030", QStringDecoder::Flag::Stateless);
    return chinese.isValid() ? QString(chinese.decode(part)) : text;
}

}  // namespace

QString ShownText(std::string_view bytes) {
    // Part by part: the automatic output folder joins a folder of any
    // encoding with a UTF-8 name, and each part shows in its own.
    const QByteArrayView all(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QString shown;
    qsizetype start = 0;
    while (true) {
        const qsizetype slash = all.indexOf('/', start);
        const qsizetype end = slash < 0 ? all.size() : slash;
        shown += ShownPart(all.sliced(start, end - start));
        if (slash < 0) {
            return shown;
        }
        shown += QLatin1Char('/');
        start = slash + 1;
    }
}

QString ShownMessage(std::string_view bytes) {
    QString shown;
    size_t start = 0;
    while (true) {
        const size_t end = bytes.find_first_of(" \n", start);
        shown += ShownText(bytes.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) {
            return shown;
        }
        shown += QLatin1Char(bytes[end]);
        start = end + 1;
    }
}

}  // namespace tolvane::runtime

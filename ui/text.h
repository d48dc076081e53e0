// Conversions between the core's byte strings and paths and Qt's text.
#pragma once

#include <QByteArray>
#include <QFile>
#include <QLocale>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <string>

// The core keeps text as 8-bit bytes; Qt shows them with the local 8-bit codec.
inline QString fromBytes(const std::string& bytes) {
    return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

inline std::string toBytes(const QString& text) {
    return text.toLocal8Bit().toStdString();
}

inline QString fromPath(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

// "1.4 GiB", "512 KiB", "1000 bytes".
inline QString humanSize(std::int64_t bytes) {
    if (bytes < 1024) return QStringLiteral("%1 bytes").arg(bytes);
    return QLocale::c().formattedDataSize(bytes, 1, QLocale::DataSizeIecFormat);
}

/*
 * Makes and reads signed firmware bundles: tar archives holding a JSON manifest, an Ed25519
 * signature over the manifest's exact bytes, and one image per processor. The signature covers the
 * images only through the sizes and SHA-256 values in the manifest, so reading goes strictly in
 * order: manifest, signature, verification, parsing, then each image against its manifest record.
 * Writing keeps that same entry order. Key pairs live in small text files, and take_bundle joins
 * the parts by verifying a bundle, laying its images out in a temporary folder and pointing a
 * job's settings at them.
 */
#include "bundle.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSaveFile>
#include <QSet>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace torvane {

namespace {

// The first line of a key file tells the two kinds apart: read_key_file compares it whole, so a
// public key file given as the secret one is refused as BadKey.
const char kSecretHead[] = "torvane-flash bundle secret key";
const char kPublicHead[] = "torvane-flash bundle public key";
// A key file is two short lines; more is not a key file.
constexpr qint64 kKeyFileMaxBytes = 1024;
constexpr int kReadBlockBytes = 64 * 1024;
constexpr int kEntryMode = 0644;

bool sodium_ready()
{
    // sodium_init returns 0 the first time, 1 when the library was already started and -1 on
    // failure, hence the >= 0. The static makes the call happen once, even with several threads.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Lets a caller set the reason and return the status in one expression. Only here may why be null;
// write_new_private_file, next_entry and take_bundle store through it directly.
BundleStatus fail(BundleStatus status, QString *why, const QString &text)
{
    if (why)
        *why = text;
    return status;
}

// Only a plain name can never land outside the folder it is put in.
bool plain_entry_name(const QString &name)
{
    // The first character can't be a dot, which rules out "." and hidden names. The separate test
    // for ".." refuses names like "a..b" that the pattern alone would accept.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$"));
    return plain.match(name).hasMatch() && !name.contains(QLatin1String(".."));
}

QString entry_name_for(int chip)
{
    // ChipMaster gives "master.bin" and ChipCM "cm.bin". Readers don't rely on this spelling, as
    // they find an image by the entry name its manifest record gives.
    return bundle_processor_name(chip).toLower() + QStringLiteral(".bin");
}

// Writes the head on one line and the key in Base64 on the next: a 32-byte public key becomes 44
// characters, a 64-byte secret key 88.
QByteArray key_file_text(const char *head, const unsigned char *key, size_t len)
{
    return QByteArray(head) + '\n'
           + QByteArray(reinterpret_cast<const char *>(key), int(len)).toBase64() + '\n';
}

BundleStatus read_key_file(const QString &path, const char *head, int keyBytes, QByteArray *key, QString *why)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(BundleStatus::CannotRead, why, QStringLiteral("%1: %2").arg(path, file.errorString()));
    // Asking for one byte beyond the limit lets the size test below notice a longer file without
    // loading all of it.
    const QByteArray text = file.read(kKeyFileMaxBytes + 1);
    // Trimming first removes the final newline, which would otherwise make a third, empty line and
    // fail the count.
    const QList<QByteArray> lines = text.trimmed().split('\n');
    // lines[1] is touched only when there are exactly two lines. The abort option turns a stray
    // character into an error, where Qt's default would skip it and decode the rest.
    const auto decoded = lines.size() == 2 ? QByteArray::fromBase64Encoding(lines[1].trimmed(),
                                                                             QByteArray::AbortOnBase64DecodingErrors)
                                           : QByteArray::FromBase64Result{};
    // The length test matters as much as the decoding, since libsodium reads a fixed number of key
    // bytes from the pointer it is given.
    if (text.size() > kKeyFileMaxBytes || lines.size() != 2 || lines[0].trimmed() != head || !decoded
        || decoded.decoded.size() != keyBytes)
        return fail(BundleStatus::BadKey, why, QStringLiteral("%1: not a %2").arg(path, QString::fromLatin1(head)));
    *key = decoded.decoded;
    return BundleStatus::Ok;
}

// A new file only its owner may read, made in one step.
bool write_new_private_file(const QString &path, const QByteArray &bytes, QString *why)
{
#ifndef _WIN32
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL makes an existing file an error, so an older key is never overwritten. The mode is
    // given at creation, which leaves no moment with wider access; the umask can only take bits
    // away.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    const char *at = bytes.constData();
    qint64 left = bytes.size();
    // write may take only part of the data, so the loop moves on by what was accepted, and a call
    // interrupted by a signal is repeated.
    while (left > 0) {
        const ssize_t n = ::write(fd, at, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as a failure too, or the loop could turn forever without progress. The
        // reason is built before close and unlink, which may change errno.
        if (n <= 0) {
            *why = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            ::close(fd);
            ::unlink(name.constData());
            return false;
        }
        at += n;
        left -= n;
    }
    // Some file systems report a failed write only at close, so the key does not count as stored
    // until this succeeds.
    if (::close(fd) != 0) {
        *why = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        ::unlink(name.constData());
        return false;
    }
    return true;
#else
    // The user's profile folder keeps its files from other users.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(bytes) != bytes.size()) {
        *why = QStringLiteral("%1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
#endif
}

// make_bundle signs and stores the bytes returned here, and read_bundle verifies the stored bytes
// before parsing them. The layout of the JSON can therefore change without breaking the signatures
// of existing bundles.
QByteArray manifest_json(const BundleManifest &m)
{
    QJsonArray images;
    for (const BundleImage &image : m.images) {
        QJsonObject o;
        o["processor"] = bundle_processor_name(image.chip);
        o["entry"] = image.entry;
        // JSON numbers are doubles, exact for whole numbers up to 2^53.
        o["size"] = double(image.size);
        o["sha256"] = QString::fromLatin1(image.sha256);
        images.append(o);
    }
    QJsonObject o;
    o["format"] = kBundleFormat;
    o["name"] = m.name;
    o["version"] = m.version;
    o["made_at"] = m.madeAt.toUTC().toString(Qt::ISODate);
    o["made_by"] = m.madeBy;
    o["tool"] = m.tool;
    o["signer"] = QString::fromLatin1(m.signer);
    o["images"] = images;
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}

// The manifest as signed; every check of an image here goes before any of
// its bytes are read.
BundleStatus parse_manifest(const QByteArray &text, BundleManifest *m, QString *why)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
    // object() gives an empty object when the text is not one, so taking it before the error test
    // does no harm.
    const QJsonObject o = doc.object();
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return fail(BundleStatus::BadManifest, why, QStringLiteral("its manifest is not JSON"));
    // A missing or non-numeric format reads as -1 and is refused like any other foreign format.
    if (o["format"].toInt(-1) != kBundleFormat)
        return fail(BundleStatus::BadManifest, why,
                    QStringLiteral("its manifest is of format %1, not %2").arg(o["format"].toInt(-1)).arg(kBundleFormat));
    // Absent fields become empty strings, and only name and version are required. After a failure
    // *m keeps whatever was filled in so far, so callers go by the status.
    m->name = o["name"].toString();
    m->version = o["version"].toString();
    m->madeAt = QDateTime::fromString(o["made_at"].toString(), Qt::ISODate).toUTC();
    m->madeBy = o["made_by"].toString();
    m->tool = o["tool"].toString();
    // Set ahead of the remaining checks, so that read_bundle can still compare the signer of a
    // manifest that fails one of them.
    m->signer = o["signer"].toString().toLatin1();
    if (m->name.isEmpty() || m->version.isEmpty())
        return fail(BundleStatus::BadManifest, why, QStringLiteral("its manifest names no release"));
    // Lower case only, because the value is later compared as text with the output of toHex, which
    // is lower case.
    static const QRegularExpression sha(QStringLiteral("^[0-9a-f]{64}$"));
    // One image per processor and one entry name per image: read_bundle finds images by name, and
    // take_bundle creates one file per processor.
    QSet<int> chips;
    QSet<QString> entries;
    for (const QJsonValue &v : o["images"].toArray()) {
        const QJsonObject i = v.toObject();
        BundleImage image;
        image.chip = bundle_processor_of(i["processor"].toString());
        image.entry = i["entry"].toString();
        // Judged as the number it is, and made an integer only once in range.
        const double size = i["size"].toDouble(-1);
        image.sha256 = i["sha256"].toString().toLatin1();
        const QString shown = QStringLiteral("%1 image %2").arg(i["processor"].toString(), image.entry);
        if (image.chip < 0 || chips.contains(image.chip))
            return fail(BundleStatus::BadManifest, why,
                        QStringLiteral("its manifest names processor \"%1\" wrongly or twice").arg(i["processor"].toString()));
        // An image may not claim the names of the manifest or signature entries, which have their
        // own places at the front of the archive.
        if (!plain_entry_name(image.entry) || image.entry == QLatin1String(kManifestEntry)
            || image.entry == QLatin1String(kSignatureEntry) || entries.contains(image.entry))
            return fail(BundleStatus::BadEntry, why, QStringLiteral("%1: not a plain file name of its own").arg(shown));
        // A missing size reads as -1 and a fractional one such as 10.5 differs from its floor, so
        // both end here.
        if (size < 0 || size != std::floor(size) || !sha.match(QString::fromLatin1(image.sha256)).hasMatch())
            return fail(BundleStatus::BadManifest, why, QStringLiteral("%1: no size or SHA-256 in the manifest").arg(shown));
        if (size > double(bundle_image_limit(image.chip)))
            return fail(BundleStatus::TooLarge, why,
                        QStringLiteral("%1: %2 bytes in the manifest, more than the %3 a %4 image may have")
                            .arg(shown)
                            .arg(size, 0, 'f', 0)
                            .arg(bundle_image_limit(image.chip))
                            .arg(bundle_processor_name(image.chip)));
        image.size = int64_t(size);
        chips << image.chip;
        entries << image.entry;
        m->images << image;
    }
    // Also catches an "images" field that is absent or not an array, since toArray then gives an
    // empty list and the loop never runs.
    if (m->images.isEmpty())
        return fail(BundleStatus::BadManifest, why, QStringLiteral("its manifest names no image"));
    return BundleStatus::Ok;
}

struct ArchiveReader {
    archive *a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};

struct ArchiveWriter {
    archive *a = archive_write_new();
    ~ArchiveWriter() { archive_write_free(a); }
};

// Called by libarchive for each block. QSaveFile's -1 on failure passes straight through, and
// libarchive takes it as an error too.
la_ssize_t write_to_save_file(archive *, void *file, const void *data, size_t len)
{
    return la_ssize_t(static_cast<QSaveFile *>(file)->write(static_cast<const char *>(data), qint64(len)));
}

QString archive_reason(archive *a)
{
    // libarchive may have no message to give, in which case the pointer is null.
    const char *text = archive_error_string(a);
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("unknown error");
}

// The next header, with what the reader said when there is none.
enum class Next { Entry, End, Broken };
Next next_entry(archive *a, archive_entry **entry, QString *why)
{
    const int r = archive_read_next_header(a, entry);
    if (r == ARCHIVE_EOF)
        return Next::End;
    // Anything but ARCHIVE_OK is refused, including ARCHIVE_WARN, with which libarchive would
    // still have delivered an entry.
    if (r != ARCHIVE_OK) {
        *why = QStringLiteral("the archive is damaged or cut short (%1)").arg(archive_reason(a));
        return Next::Broken;
    }
    return Next::Entry;
}

// The entry's bytes, read only when its header says it has no more than `limit`.
BundleStatus read_entry(archive *a, archive_entry *entry, int64_t limit, QByteArray *bytes, QString *why)
{
    const QString name = QString::fromUtf8(archive_entry_pathname_utf8(entry) ? archive_entry_pathname_utf8(entry) : "");
    // Compared before the buffer is sized, so an archive header can't make the program allocate
    // more than the limit.
    if (archive_entry_size(entry) > limit)
        return fail(BundleStatus::TooLarge, why,
                    QStringLiteral("entry %1 has %2 bytes, more than %3").arg(name).arg(archive_entry_size(entry)).arg(limit));
    bytes->resize(int(archive_entry_size(entry)));
    int64_t got = 0;
    // archive_read_data may return less than was asked for, so reading goes on until the declared
    // size is reached. An empty entry skips the loop and is Ok.
    while (got < bytes->size()) {
        const la_ssize_t n = archive_read_data(a, bytes->data() + got, size_t(bytes->size() - got));
        if (n < 0)
            return fail(BundleStatus::Damaged, why,
                        QStringLiteral("the archive is damaged or cut short (%1)").arg(archive_reason(a)));
        // Zero means the data ended early, as the loop runs only while bytes are still owed.
        if (n == 0)
            return fail(BundleStatus::Damaged, why, QStringLiteral("the archive is cut short in entry %1").arg(name));
        got += n;
    }
    return BundleStatus::Ok;
}

BundleStatus check_entry_kind(archive_entry *entry, QString *name, QString *why)
{
    const char *utf8 = archive_entry_pathname_utf8(entry);
    *name = QString::fromUtf8(utf8 ? utf8 : "");
    // A name that has no UTF-8 form arrives as an empty string, which fails this test.
    if (!plain_entry_name(*name))
        return fail(BundleStatus::BadEntry, why, QStringLiteral("entry %1: not a plain file name").arg(*name));
    // A hard link can carry the regular file type, so both kinds of link are asked for separately.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) || archive_entry_symlink(entry))
        return fail(BundleStatus::BadEntry, why, QStringLiteral("entry %1: not a regular file").arg(*name));
    return BundleStatus::Ok;
}

} // namespace

int64_t bundle_image_limit(int chip)
{
    switch (chip) {
    case ChipMaster: return kMasterImageMaxBytes;
    case ChipCM: return kCmImageMaxBytes;
    // The DSP phase sends a fixed part of its file; a file longer than the
    // largest the other phases take is no DSP image.
    case ChipDSP: return kCmImageMaxBytes;
    // An unknown processor gets a limit of 0, so any file with content is too large for it.
    default: return 0;
    }
}

// These spellings are part of the bundle format: they stand in the manifest and are matched
// exactly on reading, so changing one makes existing bundles unreadable.
QString bundle_processor_name(int chip)
{
    switch (chip) {
    case ChipMaster: return QStringLiteral("Master");
    case ChipCM: return QStringLiteral("CM");
    case ChipDSP: return QStringLiteral("DSP");
    default: return QString();
    }
}

int bundle_processor_of(const QString &name)
{
    // Searching through bundle_processor_name keeps both directions in step. The match is
    // case-sensitive: "CM" is found, "cm" gives -1.
    for (int chip : {int(ChipMaster), int(ChipCM), int(ChipDSP)})
        if (name == bundle_processor_name(chip))
            return chip;
    return -1;
}

QString key_fingerprint(const QByteArray &publicKey)
{
    // 16 hex digits are the first 8 bytes of the hash, short enough to show in a message.
    // Verification uses the whole key instead.
    return QString::fromLatin1(QCryptographicHash::hash(publicKey, QCryptographicHash::Sha256).toHex().left(16));
}

BundleStatus generate_bundle_keys(const QString &secretPath, const QString &publicPath, QString *why)
{
    if (!sodium_ready())
        return fail(BundleStatus::CannotWrite, why, QStringLiteral("the crypto library did not start"));
    // Tested before any key is made, so the usual mistake leaves no secret file behind. NewOnly
    // below still refuses a file that appears in between.
    if (QFileInfo::exists(publicPath))
        return fail(BundleStatus::CannotWrite, why, QStringLiteral("%1: exists already").arg(publicPath));
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    QByteArray secretText = key_file_text(kSecretHead, sk, sizeof sk);
    // The binary key is wiped as soon as its text form exists, and the text right after the write,
    // ahead of the result check, so a failed write wipes it as well.
    sodium_memzero(sk, sizeof sk);
    const bool written = write_new_private_file(secretPath, secretText, why);
    sodium_memzero(secretText.data(), size_t(secretText.size()));
    if (!written)
        return BundleStatus::CannotWrite;
    QFile pub(publicPath);
    const QByteArray publicText = key_file_text(kPublicHead, pk, sizeof pk);
    if (!pub.open(QIODevice::WriteOnly | QIODevice::NewOnly) || pub.write(publicText) != publicText.size()) {
        // Without its public half the secret key file would be a leftover, and it would also make
        // a second try fail, as write_new_private_file refuses an existing path.
        QFile::remove(secretPath);
        return fail(BundleStatus::CannotWrite, why, QStringLiteral("%1: %2").arg(publicPath, pub.errorString()));
    }
    return BundleStatus::Ok;
}

BundleStatus read_secret_key(const QString &path, QByteArray *secret, QString *why)
{
    const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ReadOther
                                            | QFileDevice::WriteOther;
    // A file with mode 0644 is refused for its group and other read bits, while 0600 passes. A
    // missing file goes on to read_key_file, which reports why it can't be opened.
    if (QFileInfo::exists(path) && (QFile::permissions(path) & others))
        return fail(BundleStatus::BadKey, why,
                    QStringLiteral("%1: others than its owner may read or change it (chmod 600 it)").arg(path));
    return read_key_file(path, kSecretHead, crypto_sign_SECRETKEYBYTES, secret, why);
}

BundleStatus read_public_key(const QString &path, QByteArray *publicKey, QString *why)
{
    // The head makes a secret key file fail here, even though the two formats are otherwise alike.
    return read_key_file(path, kPublicHead, crypto_sign_PUBLICKEYBYTES, publicKey, why);
}

BundleStatus make_bundle(const QByteArray &secret, const BundleManifest &release, const QVector<BundleSource> &images,
                         const QString &out, QString *why)
{
    if (!sodium_ready() || secret.size() != int(crypto_sign_SECRETKEYBYTES))
        return fail(BundleStatus::BadKey, why, QStringLiteral("no secret key"));
    BundleManifest m = release;
    // The secret key's second half is its public key.
    m.signer = secret.right(int(crypto_sign_PUBLICKEYBYTES)).toHex();
    // Images listed in the release are dropped; the records are rebuilt from the source files, so
    // sizes and hashes can't come from the caller.
    m.images.clear();
    QVector<QByteArray> contents;
    for (const BundleSource &source : images) {
        QFile file(source.path);
        if (!file.open(QIODevice::ReadOnly))
            return fail(BundleStatus::CannotRead, why, QStringLiteral("%1: %2").arg(source.path, file.errorString()));
        const int64_t limit = bundle_image_limit(source.chip);
        if (file.size() > limit)
            return fail(BundleStatus::TooLarge, why,
                        QStringLiteral("%1: %2 bytes, more than the %3 a %4 image may have")
                            .arg(source.path)
                            .arg(file.size())
                            .arg(limit)
                            .arg(bundle_processor_name(source.chip)));
        // Size, hash and archived content all come from this one read, so they agree with each
        // other even if the file changes while the bundle is being made.
        const QByteArray bytes = file.read(limit + 1);
        BundleImage image;
        image.chip = source.chip;
        image.entry = entry_name_for(source.chip);
        image.size = bytes.size();
        image.sha256 = QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
        m.images << image;
        contents << bytes;
    }
    // Serialized once: the very same bytes are signed and then stored, which verification depends
    // on.
    const QByteArray manifest = manifest_json(m);
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char *>(manifest.constData()),
                         size_t(manifest.size()), reinterpret_cast<const unsigned char *>(secret.constData()));

    // QSaveFile would replace an existing file on commit, so that case is refused beforehand.
    if (QFileInfo::exists(out))
        return fail(BundleStatus::CannotWrite, why, QStringLiteral("%1: exists already").arg(out));
    // Data goes to a temporary file that takes the final name only on commit, so an early return
    // leaves no partial bundle at that path.
    QSaveFile file(out);
    if (!file.open(QIODevice::WriteOnly))
        return fail(BundleStatus::CannotWrite, why, QStringLiteral("%1: %2").arg(out, file.errorString()));
    // Declared after the save file so that it is destroyed first: freeing an archive that is still
    // open can call write_to_save_file, which needs that object alive.
    ArchiveWriter w;
    // POSIX tar: tar, bsdtar and every archive tool list it.
    archive_write_set_format_pax_restricted(w.a);
    if (archive_write_open(w.a, &file, nullptr, write_to_save_file, nullptr) != ARCHIVE_OK)
        return fail(BundleStatus::CannotWrite, why, QStringLiteral("%1: %2").arg(out, archive_reason(w.a)));
    const auto add = [&](const QString &name, const QByteArray &bytes) {
        std::unique_ptr<archive_entry, void (*)(archive_entry *)> e(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname_utf8(e.get(), name.toUtf8().constData());
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), kEntryMode);
        // Has to be set before the header is written, because a tar header carries the size ahead
        // of the data.
        archive_entry_set_size(e.get(), bytes.size());
        // Entries take the release's own time instead of the clock's.
        archive_entry_set_mtime(e.get(), time_t(m.madeAt.toSecsSinceEpoch()), 0);
        return archive_write_header(w.a, e.get()) == ARCHIVE_OK
               && archive_write_data(w.a, bytes.constData(), size_t(bytes.size())) == la_ssize_t(bytes.size());
    };
    // read_bundle insists on this order, manifest and then signature, before it looks at any
    // image. After the first failure the && chain adds nothing more.
    bool ok = add(QLatin1String(kManifestEntry), manifest)
              && add(QLatin1String(kSignatureEntry), QByteArray(reinterpret_cast<const char *>(signature), sizeof signature));
    for (int i = 0; ok && i < m.images.size(); ++i)
        ok = add(m.images[i].entry, contents[i]);
    // Closing writes out the buffered blocks and the end of the archive, so it has to come before
    // commit, or a cut-off file would get the final name.
    ok = ok && archive_write_close(w.a) == ARCHIVE_OK;
    if (!ok || !file.commit())
        return fail(BundleStatus::CannotWrite, why,
                    QStringLiteral("%1: %2").arg(out, ok ? file.errorString() : archive_reason(w.a)));
    return BundleStatus::Ok;
}

BundleStatus read_bundle(const QString &path, const QByteArray *trustedKey, BundleContents *out, QString *why)
{
    *out = BundleContents();
    if (!sodium_ready())
        return fail(BundleStatus::CannotRead, why, QStringLiteral("the crypto library did not start"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(BundleStatus::CannotRead, why, file.errorString());
    // Works on the descriptor owned by file, so it is declared later and freed earlier.
    ArchiveReader r;
    // Only tar is enabled, with no compression filter, so a gzip-packed bundle is refused.
    archive_read_support_format_tar(r.a);
    if (archive_read_open_fd(r.a, file.handle(), kReadBlockBytes) != ARCHIVE_OK)
        return fail(BundleStatus::Damaged, why, QStringLiteral("not a bundle (%1)").arg(archive_reason(r.a)));

    // The manifest and its signature first: nothing else is read before the
    // signature holds.
    QByteArray manifest, signature;
    for (const char *expected : {kManifestEntry, kSignatureEntry}) {
        archive_entry *entry = nullptr;
        QString name;
        switch (next_entry(r.a, &entry, why)) {
        case Next::Broken: return BundleStatus::Damaged;
        case Next::End:
            return fail(BundleStatus::BadManifest, why, QStringLiteral("it has no %1").arg(QLatin1String(expected)));
        case Next::Entry: break;
        }
        if (const BundleStatus s = check_entry_kind(entry, &name, why); s != BundleStatus::Ok)
            return s;
        // The fixed order lets the signature be checked in a single forward pass, without holding
        // image data that has not been vouched for yet.
        if (name != QLatin1String(expected))
            return fail(BundleStatus::BadManifest, why,
                        QStringLiteral("its entry %1 comes before its %2").arg(name, QLatin1String(expected)));
        // Compares addresses, not text, which works because expected was copied from that same
        // constant.
        QByteArray &into = expected == kManifestEntry ? manifest : signature;
        if (const BundleStatus s = read_entry(r.a, entry, kManifestMaxBytes, &into, why); s != BundleStatus::Ok)
            return s;
    }
    // crypto_sign_verify_detached takes no signature length and reads a fixed 64 bytes, so a
    // shorter entry must not reach it. The key size is tested below for the same reason.
    if (signature.size() != int(crypto_sign_BYTES))
        return fail(BundleStatus::BadManifest, why, QStringLiteral("its %1 is not a signature").arg(kSignatureEntry));
    BundleManifest &m = out->manifest;
    // With a null key the signature is not verified and signatureChecked stays unset; sizes and
    // hashes then show only that the archive agrees with its own manifest.
    if (trustedKey) {
        if (trustedKey->size() != int(crypto_sign_PUBLICKEYBYTES))
            return fail(BundleStatus::Untrusted, why, QStringLiteral("no trusted key"));
        const bool holds =
            crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                        reinterpret_cast<const unsigned char *>(manifest.constData()),
                                        size_t(manifest.size()),
                                        reinterpret_cast<const unsigned char *>(trustedKey->constData()))
            == 0;
        if (!holds) {
            // Which of the two it is, from the manifest as it claims to be:
            // no part of it is trusted, it only words the reason.
            BundleManifest claimed;
            QString unused;
            // The status is ignored on purpose. If parsing stops before the signer is read, the
            // field stays empty and the message says the bundle is not signed by the given key.
            parse_manifest(manifest, &claimed, &unused);
            const bool sameSigner = claimed.signer == trustedKey->toHex();
            return fail(BundleStatus::Untrusted, why,
                        sameSigner ? QStringLiteral("its manifest was changed after it was signed")
                                   : QStringLiteral("it is not signed by the trusted key %1")
                                         .arg(key_fingerprint(*trustedKey)));
        }
        out->signatureChecked = true;
    }
    // Runs only after the signature test, so with a key given, the names, sizes and limits used
    // below come from the signer.
    if (const BundleStatus s = parse_manifest(manifest, &m, why); s != BundleStatus::Ok)
        return s;

    QSet<QString> seen;
    for (;;) {
        archive_entry *entry = nullptr;
        const Next next = next_entry(r.a, &entry, why);
        if (next == Next::Broken)
            return BundleStatus::Damaged;
        if (next == Next::End)
            break;
        QString name;
        if (const BundleStatus s = check_entry_kind(entry, &name, why); s != BundleStatus::Ok)
            return s;
        BundleImage *image = nullptr;
        for (BundleImage &i : m.images)
            if (i.entry == name)
                image = &i;
        // Every entry must be accounted for, so one the manifest doesn't name fails the whole
        // bundle instead of being skipped.
        if (!image)
            return fail(BundleStatus::ExtraEntry, why, QStringLiteral("entry %1 is not named in the manifest").arg(name));
        const QString shown = QStringLiteral("%1 image %2").arg(bundle_processor_name(image->chip), name);
        if (seen.contains(name))
            return fail(BundleStatus::ExtraEntry, why, QStringLiteral("%1 is in the archive twice").arg(shown));
        seen << name;
        // Equality is required before any data is read, so the limit passed to read_entry is the
        // exact size, already held under the processor's maximum by parse_manifest.
        if (archive_entry_size(entry) != image->size)
            return fail(BundleStatus::HashMismatch, why,
                        QStringLiteral("%1: %2 bytes, the manifest says %3")
                            .arg(shown)
                            .arg(archive_entry_size(entry))
                            .arg(image->size));
        if (const BundleStatus s = read_entry(r.a, entry, image->size, &image->bytes, why); s != BundleStatus::Ok)
            return s;
        // On a mismatch the bytes are already in *out, so its contents count only when the status
        // is Ok.
        if (QCryptographicHash::hash(image->bytes, QCryptographicHash::Sha256).toHex() != image->sha256)
            return fail(BundleStatus::HashMismatch, why, QStringLiteral("%1: its SHA-256 differs from the manifest's").arg(shown));
    }
    // The loop above refuses entries the manifest lacks; this pass covers the reverse, such as a
    // manifest naming CM and DSP with only the CM entry present.
    for (const BundleImage &image : m.images)
        if (!seen.contains(image.entry))
            return fail(BundleStatus::MissingEntry, why,
                        QStringLiteral("the manifest names %1 image %2, which the archive lacks")
                            .arg(bundle_processor_name(image.chip), image.entry));
    return BundleStatus::Ok;
}

bool take_bundle(const QString &bundlePath, const QString &trustedKeyPath, const QTemporaryDir &dir,
                 JobSettings *job, BundleManifest *release, QString *why)
{
    // The caller has to keep dir alive while the job runs, as the paths put into *job point into
    // it and QTemporaryDir by default deletes its folder when destroyed.
    QByteArray key;
    if (read_public_key(trustedKeyPath, &key, why) != BundleStatus::Ok)
        return false;
    BundleContents contents;
    if (read_bundle(bundlePath, &key, &contents, why) != BundleStatus::Ok)
        return false;
    if (!dir.isValid()) {
        *why = QStringLiteral("no private folder for its images: %1").arg(dir.errorString());
        return false;
    }
    // Changes are gathered in a copy, so a failure halfway through the images leaves both *job and
    // *release as they were.
    JobSettings taken = *job;
    for (const BundleImage &image : contents.manifest.images) {
        // Named by the manifest's processor, never by the archive's entry.
        const QString path = QDir(dir.path()).filePath(bundle_processor_name(image.chip) + QStringLiteral(".bin"));
        QFile file(path);
        // NewOnly expects a fresh folder: a second bundle with the same processor can't be laid
        // out in it. flush brings write errors to light here, before the path is handed on.
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(image.bytes) != image.bytes.size()
            || !file.flush()) {
            *why = QStringLiteral("its %1 image could not be laid out in %2: %3")
                       .arg(bundle_processor_name(image.chip), dir.path(), file.errorString());
            return false;
        }
        // Only processors found in the bundle are switched on; whatever the job already had
        // enabled for the others stays.
        switch (image.chip) {
        case ChipMaster: taken.MasterEnable = true; taken.MasterPath = path; break;
        case ChipCM: taken.CMEnable = true; taken.CMPath = path; break;
        case ChipDSP: taken.DSPEnable = true; taken.DSPPath = path; break;
        default: break;
        }
    }
    *job = taken;
    *release = contents.manifest;
    // The images are on disk by now, so the release keeps just their names, sizes and hashes and
    // gives up the memory.
    for (BundleImage &image : release->images)
        image.bytes.clear();
    return true;
}

QString bundle_image_name(const QString &bundlePath, int chip)
{
    // For example "release.tar" and ChipCM give "release.tar:CM", a label rather than a path that
    // can be opened.
    return bundlePath + QLatin1Char(':') + bundle_processor_name(chip);
}

} // namespace torvane

// Release bundles: made, shown and verified; every way a bundle or a key can
// be wrong refused with its reason before a byte reaches a device; a station
// programmed from one bundle, the release on record, and its failed devices
// run again.
#include <QtTest>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>

#include "bundle/bundle.h"
#include "sim/devsim.h"
#include "sim_device.h"
#include "slow_build.h"
#include "test_bytes.h"

using namespace torvane;

namespace {

// A tar entry as a test lays it out, right or wrong.
struct Entry {
    // Written to the archive exactly as given, so a test can use names no honest bundle has, such
    // as ../x.
    QString name;
    QByteArray bytes;
    // entries_of leaves this at its default and does not read the type from the archive, so its
    // entries count as regular files.
    unsigned type = AE_IFREG;
    QString linkTo; // a symbolic link's target
};

// Lists a tar's entries with their bytes, in archive order, which the callers rely on. A file that
// cannot be opened gives an empty list, so a caller checks the count before it indexes.
QVector<Entry> entries_of(const QString &path)
{
    QVector<Entry> out;
    archive *a = archive_read_new();
    archive_read_support_format_tar(a);
    if (archive_read_open_filename(a, QFile::encodeName(path).constData(), 10240) == ARCHIVE_OK) {
        archive_entry *e = nullptr;
        // The end of the archive and a header that cannot be read both end the loop; what was read
        // up to then is returned.
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            Entry entry;
            // The entry belongs to the reader and is reused for the next header, so name and bytes
            // are copied out here.
            entry.name = QString::fromUtf8(archive_entry_pathname(e));
            entry.bytes.resize(int(archive_entry_size(e)));
            archive_read_data(a, entry.bytes.data(), size_t(entry.bytes.size()));
            out << entry;
        }
    }
    archive_read_free(a);
    return out;
}

// Writes the entries as a tar in the order given, without judging names, types or duplicates.
// False when opening, writing or closing failed.
bool write_entries(const QString &path, const QVector<Entry> &entries)
{
    archive *a = archive_write_new();
    // Plain ustar headers, with pax extensions added just where an entry needs them.
    archive_write_set_format_pax_restricted(a);
    bool ok = archive_write_open_filename(a, QFile::encodeName(path).constData()) == ARCHIVE_OK;
    for (const Entry &entry : entries) {
        archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, entry.name.toUtf8().constData());
        archive_entry_set_filetype(e, entry.type);
        archive_entry_set_perm(e, 0644);
        // A link carries its target in the header and has no data, so it gets no size; a regular
        // file's size must be set before the header is written.
        if (entry.type == AE_IFLNK)
            archive_entry_set_symlink(e, entry.linkTo.toUtf8().constData());
        else
            archive_entry_set_size(e, entry.bytes.size());
        // After a first failure ok stays false and nothing more is written, yet the loop goes on
        // to free each entry it makes.
        ok = ok && archive_write_header(a, e) == ARCHIVE_OK;
        if (entry.type == AE_IFREG)
            ok = ok && archive_write_data(a, entry.bytes.constData(), size_t(entry.bytes.size())) == entry.bytes.size();
        archive_entry_free(e);
    }
    // Closing writes the blocks that end a tar and flushes the file, so its result belongs to the
    // answer. The free below runs whether or not the writing went well.
    ok = ok && archive_write_close(a) == ARCHIVE_OK;
    archive_write_free(a);
    return ok;
}

// The first entry of that name, or -1. The tests use the result as an index straight away, so they
// may ask just for names the good bundle holds.
int index_of(const QVector<Entry> &entries, const QString &name)
{
    for (int i = 0; i < entries.size(); ++i)
        if (entries[i].name == name)
            return i;
    return -1;
}

// A detached Ed25519 signature over the manifest's exact bytes: one changed space in the JSON
// needs a new one. The secret must be the raw 64 bytes libsodium reads, as read_secret_key
// delivers them, not the key file's text.
QByteArray sign(const QByteArray &manifest, const QByteArray &secret)
{
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char *>(manifest.constData()), size_t(manifest.size()),
                         reinterpret_cast<const unsigned char *>(secret.constData()));
    return signature;
}

QByteArray file_bytes(const QString &path) { return read_file(path); }

// The Master image as large as a Master image may be, for the figures; a
// smaller one elsewhere.
const QByteArray kMaster = pattern(0x4000 + 2000, 3);
// Long enough for the offsets the tests use: badBundleRefused changes byte 100, and
// stationFromBundle compares from 0x400 on, which leaves 2000 - 1024 = 976 bytes.
const QByteArray kCm = pattern(2000, 4);
const QByteArray kDsp = dsp_image();

} // namespace

// Qt Test runs initTestCase first; it makes the keys, the image files and the good bundle the
// other tests share. Those treat the shared files as read-only and put what they make or spoil in
// a temporary folder of their own, so they do not depend on each other's order.
class TestBundle : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void madeShownVerified();
    void keyFiles();
    void badKeyRefused_data();
    void badKeyRefused();
    void badBundleRefused_data();
    void badBundleRefused();
    void stationFromBundle();
    void retryFailedLooseFiles();
    void usageErrors_data();
    void usageErrors();

private:
    // Builds the path in the shared folder and creates nothing.
    QString path(const QString &name) const { return files_.filePath(name); }
    QTemporaryDir files_;
    // Paths, not contents. The key at otherPublic_ is well formed but did not sign the bundle at
    // good_.
    QString secret_, public_, otherPublic_, good_;
    // The decoded key, kept so that badBundleRefused can sign a manifest again after changing it.
    QByteArray secretKey_;
};

// A failed check here makes Qt Test skip the other tests, which could not run without these files.
void TestBundle::initTestCase()
{
    QVERIFY(files_.isValid());
    secret_ = path("release.key");
    public_ = path("release.pub");
    otherPublic_ = path("other.pub");
    QString why;
    QVERIFY2(generate_bundle_keys(secret_, public_, &why) == BundleStatus::Ok, qPrintable(why));
    // The second pair is there for its public half; its secret key signs nothing.
    QVERIFY2(generate_bundle_keys(path("other.key"), otherPublic_, &why) == BundleStatus::Ok, qPrintable(why));
    // The fixture's key is its owner's whatever keygen made of it: keyFiles judges that.
    QVERIFY(QFile::setPermissions(secret_, QFile::ReadOwner | QFile::WriteOwner));
    QVERIFY2(read_secret_key(secret_, &secretKey_, &why) == BundleStatus::Ok, qPrintable(why));
    BundleManifest release;
    release.name = "Torvane T3";
    // badBundleRefused looks for this text in the manifest to change it, and stationFromBundle
    // searches the records by it, so a new version here must be changed there too.
    release.version = "2.4.1";
    release.madeAt = QDateTime::currentDateTimeUtc();
    release.madeBy = "release-eng";
    release.tool = "torvane-flash test";
    good_ = path("good.tar");
    // Three images, the manifest and its signature make the five entries badBundleRefused counts.
    // Master comes first because that test takes the manifest's first image to be the Master.
    QVERIFY2(make_bundle(secretKey_, release,
                         {{ChipMaster, write_file(files_, "m.bin", kMaster)}, {ChipCM, write_file(files_, "c.bin", kCm)},
                          {ChipDSP, write_file(files_, "d.bin", kDsp)}},
                         good_, &why)
                 == BundleStatus::Ok,
             qPrintable(why));
}

// Through the commands as a release engineer uses them: an ordinary tar
// lists it, show says what it holds, verify holds only against its own key,
// and what is read back is what went in.
void TestBundle::madeShownVerified()
{
    QTemporaryDir dir;
    Flash keygen;
    QVERIFY(keygen.run({"bundle", "keygen", dir.filePath("s.key"), dir.filePath("p.pub")}));
    QCOMPARE(keygen.exitCode, 0);
    Flash make;
    // The CM image is left out, so the checks below can tell that the bundle holds and shows just
    // what it was given.
    QVERIFY(make.run({"bundle", "make", "--key", dir.filePath("s.key"), "--name", "T3", "--version", "2.5", "--master",
                      path("m.bin"), "--dsp", path("d.bin"), "-o", dir.filePath("r.tar")}));
    QVERIFY2(make.exitCode == 0, qPrintable(make.err));

    QProcess tar;
    // The system's own tar reads the bundle, so the format is judged by a program other than the
    // one that wrote it.
    tar.start("tar", {"tf", dir.filePath("r.tar")});
    QVERIFY(tar.waitForFinished());
    // The order matters as well as the names: the manifest comes first, its signature right behind
    // it, then the images.
    QCOMPARE(QString::fromUtf8(tar.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts),
             (QStringList{"manifest.json", "manifest.sig", "master.bin", "dsp.bin"}));

    Flash show;
    QVERIFY(show.run({"bundle", "show", dir.filePath("r.tar"), "--trusted-key", dir.filePath("p.pub")}));
    QCOMPARE(show.exitCode, 0);
    QVERIFY2(show.out.contains("Release: T3 2.5\n") && show.out.contains("Signature: holds against key "),
             qPrintable(show.out));
    // Computed from the bytes in memory, so the tool's figure is held against an independent one.
    const QString masterSha = QCryptographicHash::hash(kMaster, QCryptographicHash::Sha256).toHex();
    QVERIFY2(show.out.contains(QString("Image Master: master.bin, %1 bytes, SHA-256 %2\n").arg(kMaster.size()).arg(masterSha)),
             qPrintable(show.out));
    QVERIFY(!show.out.contains("Image CM"));
    Flash unchecked;
    QVERIFY(unchecked.run({"bundle", "show", dir.filePath("r.tar")}));
    // Without a key, show succeeds and says that nothing was checked: exit code 0 alone does not
    // mean the signature holds.
    QCOMPARE(unchecked.exitCode, 0);
    QVERIFY2(unchecked.out.contains("Signature: not checked"), qPrintable(unchecked.out));

    // Against another key it still shows what it claims to be, and fails.
    Flash showOther;
    // This bundle was signed with the key made above, so the fixture's public key is a valid key
    // but the wrong one.
    QVERIFY(showOther.run({"bundle", "show", dir.filePath("r.tar"), "--trusted-key", public_}));
    QCOMPARE(showOther.exitCode, 1);
    QVERIFY2(showOther.out.contains("Release: T3 2.5\n") && showOther.out.contains("Signature: does not hold against key "),
             qPrintable(showOther.out));
    QVERIFY2(showOther.err.contains("it is not signed by the trusted key"), qPrintable(showOther.err));

    Flash verify;
    QVERIFY(verify.run({"bundle", "verify", dir.filePath("r.tar"), "--trusted-key", dir.filePath("p.pub")}));
    QCOMPARE(verify.exitCode, 0);
    Flash other;
    QVERIFY(other.run({"bundle", "verify", dir.filePath("r.tar"), "--trusted-key", public_}));
    QCOMPARE(other.exitCode, 1);
    // The message ends with words that depend on the key, which the test does not know beforehand.
    // section(' ', -1) takes the last word, newline included, from the output itself; all the text
    // before it is compared exactly.
    QCOMPARE(other.err, "torvane-flash: bundle " + dir.filePath("r.tar") + ": it is not signed by the trusted key "
                            + other.err.section(' ', -1));

    QByteArray key;
    QString why;
    QVERIFY(read_public_key(dir.filePath("p.pub"), &key, &why) == BundleStatus::Ok);
    BundleContents contents;
    QVERIFY2(read_bundle(dir.filePath("r.tar"), &key, &contents, &why) == BundleStatus::Ok, qPrintable(why));
    QVERIFY(contents.signatureChecked);
    // Two images in the order they went in. With no CM image the DSP is at index 1.
    QCOMPARE(contents.manifest.images.size(), 2);
    QCOMPARE(contents.manifest.images[0].bytes, kMaster);
    QCOMPARE(contents.manifest.images[1].chip, int(ChipDSP));
    QCOMPARE(contents.manifest.images[1].bytes, kDsp);
    // Just the start is compared, as the rest of the text is left to the tool.
    QVERIFY(contents.manifest.tool.startsWith("torvane-flash "));
}

// The secret key is made new and its owner's only whatever the umask, is
// never printed, and never lands on a file or a link that is there already.
void TestBundle::keyFiles()
{
    QTemporaryDir dir;
    const QString secret = dir.filePath("s.key");
    // The child process inherits the umask. With 0 the system masks no permission bits, so a mode
    // of 0600 can come only from keygen itself.
    const mode_t before = ::umask(0);
    Flash keygen;
    // The result is kept and checked after the umask is put back: a failing QVERIFY returns from
    // the function at once and would leave the mask at 0 for the tests that follow.
    const bool ran = keygen.run({"bundle", "keygen", secret, dir.filePath("p.pub")});
    ::umask(before);
    QVERIFY(ran);
    QCOMPARE(keygen.exitCode, 0);
    struct stat st = {};
    QCOMPARE(::stat(QFile::encodeName(secret).constData(), &st), 0);
    // The mask drops the file type: a regular file's 0100600 becomes 0600.
    QCOMPARE(st.st_mode & 0777, mode_t(0600));
    const QByteArray text = file_bytes(secret);
    // The second line is the key in base64, under a title line. value(1) gives an empty array when
    // there is no such line; the size check then stops the test before the searches below, where
    // an empty text would match anything.
    const QByteArray encoded = text.split('\n').value(1);
    // 64 bytes are 21 groups of three and one byte over, so 22 groups of four characters: 88.
    QCOMPARE(encoded.size(), 88); // 64 bytes in base64
    QVERIFY(!keygen.out.toUtf8().contains(encoded) && !keygen.err.toUtf8().contains(encoded));

    // A second keygen at the same path must fail and leave the first key byte for byte as it was,
    // since a lost key cannot be made again.
    Flash again;
    QVERIFY(again.run({"bundle", "keygen", secret, dir.filePath("p2.pub")}));
    QCOMPARE(again.exitCode, 1);
    QCOMPARE(file_bytes(secret), text);

    const QString target = dir.filePath("elsewhere");
    // The link points at a file that does not exist. Opening it for writing in the ordinary way
    // would follow it and create the target, which is what the last check looks for.
    QVERIFY(QFile::link(target, dir.filePath("link.key")));
    Flash link;
    QVERIFY(link.run({"bundle", "keygen", dir.filePath("link.key"), dir.filePath("p3.pub")}));
    QCOMPARE(link.exitCode, 1);
    QVERIFY(!QFileInfo::exists(target));
}

void TestBundle::badKeyRefused_data()
{
    QTest::addColumn<QString>("command"); // "make": a secret key; "verify": a public one
    QTest::addColumn<QByteArray>("key");  // the file's text; empty: the release's secret key, as its mode says
    // Permission bits in octal, set on the file just before the run.
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("reason");
    QTest::newRow("secret key readable by its group") << "make" << QByteArray() << 0640 << "chmod 600";
    QTest::newRow("secret key writable by others") << "make" << QByteArray() << 0602 << "chmod 600";
    // The mode is 0600 here, so the refusal has to come from the file's content.
    QTest::newRow("the secret key given as public") << "verify" << QByteArray() << 0600
                                                    << "not a torvane-flash bundle public key";
    // The title line is right, but four base64 characters hold at most 3 bytes, and an Ed25519
    // public key has 32.
    QTest::newRow("public key of another length")
        << "verify" << QByteArray("torvane-flash bundle public key\nAAAA\n") << 0644
        << "not a torvane-flash bundle public key";
    // The text has the 44 characters that 32 bytes take in base64, so its length gives nothing
    // away; the ! is outside the alphabet.
    QTest::newRow("public key not in base64")
        << "verify" << QByteArray("torvane-flash bundle public key\n6bhDBa/PJ+cHMTfnq56x!HIDLWQplTvTkaLjIS1/DAs=\n")
        << 0644 << "not a torvane-flash bundle public key";
    QTest::newRow("an SSH public key") << "verify" << QByteArray("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI user@host\n")
                                       << 0644 << "not a torvane-flash bundle public key";
}

// A key file that is not right is named with the reason, and nothing is made.
void TestBundle::badKeyRefused()
{
    QFETCH(QString, command);
    QFETCH(QByteArray, key);
    QFETCH(int, mode);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString keyPath = dir.filePath("k");
    // An empty key column stands for a copy of the release's secret key. write_file answers with
    // the file's name, or an empty string when it failed.
    QVERIFY(key.isEmpty() ? QFile::copy(secret_, keyPath) : !write_file(dir, "k", key).isEmpty());
    // Set after the file is there, because a copy or a new file comes with permissions of its own.
    QVERIFY(::chmod(QFile::encodeName(keyPath).constData(), mode_t(mode)) == 0);
    Flash flash;
    // Everything but the key is in order: the CM image exists and the bundle to verify is the good
    // one, so the key alone can be the cause of the failure.
    const QStringList args = command == "make"
                                 ? QStringList{"bundle", "make", "--key", keyPath, "--name", "T3", "--version", "1",
                                               "--cm", path("c.bin"), "-o", dir.filePath("r.tar")}
                                 : QStringList{"bundle", "verify", good_, "--trusted-key", keyPath};
    QVERIFY(flash.run(args));
    QCOMPARE(flash.exitCode, 1);
    QVERIFY2(flash.err.contains(keyPath + ": ") && flash.err.contains(reason), qPrintable(flash.err));
    // One newline means one line of message and nothing after it.
    QCOMPARE(flash.err.count('\n'), 1);
    QVERIFY(!QFileInfo::exists(dir.filePath("r.tar")));
    // The secret's base64 line must not be quoted in the message, which matters most in the row
    // that hands the secret key over as a public one.
    QVERIFY(!flash.err.toUtf8().contains(file_bytes(secret_).split('\n').value(1)));
}

void TestBundle::badBundleRefused_data()
{
    // Names the branch in badBundleRefused that spoils the bundle, and must match it letter for
    // letter.
    QTest::addColumn<QString>("fault");
    // Carried as an int, so the enum needs no registration with Qt's type system.
    QTest::addColumn<int>("status"); // BundleStatus
    // The start of the message; what follows it may vary, such as the name of a key.
    QTest::addColumn<QString>("reason");
    const auto row = [](const char *name, const char *fault, BundleStatus status, const char *reason) {
        QTest::newRow(name) << fault << int(status) << reason;
    };
    row("signed by another key", "other-key", BundleStatus::Untrusted, "it is not signed by the trusted key ");
    // The signature covers the manifest, which is unchanged here, so the signature still holds and
    // it is the image's hash that gives the change away.
    row("an image changed after signing (one byte)", "image-byte", BundleStatus::HashMismatch,
        "CM image cm.bin: its SHA-256 differs from the manifest's");
    // The same status as for another key's signature, but a reason of its own, so the two cases
    // can be told apart.
    row("the manifest changed after signing", "manifest-changed", BundleStatus::Untrusted,
        "its manifest was changed after it was signed");
    row("truncated archive", "truncated", BundleStatus::Damaged, "the archive is damaged or cut short");
    row("an extra entry", "extra", BundleStatus::ExtraEntry, "entry extra.bin is not named in the manifest");
    row("a missing entry", "missing", BundleStatus::MissingEntry,
        "the manifest names DSP image dsp.bin, which the archive lacks");
    row("path traversal in an entry name", "traversal", BundleStatus::BadEntry, "entry ../x: not a plain file name");
    row("an absolute entry name", "absolute", BundleStatus::BadEntry, "entry /tmp/x: not a plain file name");
    row("a symbolic link", "symlink", BundleStatus::BadEntry, "entry cm.bin: not a regular file");
    // 5 * 1024 * 1024 = 5242880 against a limit of 4 * 1024 * 1024 = 4194304.
    row("a huge entry, by its size in the manifest", "huge", BundleStatus::TooLarge,
        "Master image master.bin: 5242880 bytes in the manifest, more than the 4194304 a Master image may have");
    // The digits are the exact value of the double nearest to 1e30. It lies far beyond a 64-bit
    // integer, so the size has to be judged before it is turned into one.
    row("a size past any image's (1e30)", "absurd", BundleStatus::TooLarge,
        "Master image master.bin: 1000000000000000019884624838656 bytes in the manifest, more than the 4194304");
    // kMaster has 0x4000 + 2000 = 18384 bytes, and the test appends one.
    row("an entry longer than its manifest line", "longer", BundleStatus::HashMismatch,
        "Master image master.bin: 18385 bytes, the manifest says 18384");
    row("an image before the manifest", "image-first", BundleStatus::BadManifest,
        "its entry master.bin comes before its manifest.json");
    row("not a tar file", "not-tar", BundleStatus::Damaged, "not a bundle");
}

// Each bad bundle is refused with its reason, by the library and by a run
// that then opens no port: one line naming the bundle, exit 1, no byte sent.
void TestBundle::badBundleRefused()
{
    QFETCH(QString, fault);
    QFETCH(int, status);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString bad = dir.filePath("bad.tar");
    QVector<Entry> entries = entries_of(good_);
    // The manifest, its signature and three images. The indexing below depends on this count.
    QCOMPARE(entries.size(), 5);
    const int manifestAt = index_of(entries, "manifest.json");
    QJsonObject manifest = QJsonDocument::fromJson(entries[manifestAt].bytes).object();
    // Puts the edited manifest into its entry and signs it with the release key, so the signature
    // holds and the refusal must have another cause. It takes the manifest as it is at the call,
    // so the edit comes first, and it counts on the signature being the entry after the manifest.
    const auto resign = [&] {
        entries[manifestAt].bytes = QJsonDocument(manifest).toJson();
        entries[manifestAt + 1].bytes = sign(entries[manifestAt].bytes, secretKey_);
    };
    QString trusted = public_;
    if (fault == "other-key") {
        // The bundle stays good; what changes is the key it is held against.
        trusted = otherPublic_;
    } else if (fault == "image-byte") {
        QByteArray &cm = entries[index_of(entries, "cm.bin")].bytes;
        // One bit is flipped and the size stays the same, so the hash alone can show it.
        cm[100] = char(cm[100] ^ 0x01);
    } else if (fault == "manifest-changed") {
        // The new text is as long as the old one and the signature is left as it was.
        entries[manifestAt].bytes.replace("2.4.1", "2.4.2");
    } else if (fault == "extra") {
        entries << Entry{"extra.bin", "x", AE_IFREG, QString()};
    } else if (fault == "missing") {
        // The entry goes but its line in the signed manifest stays.
        entries.remove(index_of(entries, "dsp.bin"));
    } else if (fault == "traversal") {
        entries << Entry{"../x", "x", AE_IFREG, QString()};
    } else if (fault == "absolute") {
        entries << Entry{"/tmp/x", "x", AE_IFREG, QString()};
    } else if (fault == "symlink") {
        // Name and place are those the manifest expects; the entry's type is what is wrong.
        entries[index_of(entries, "cm.bin")] = Entry{"cm.bin", QByteArray(), AE_IFLNK, "/etc/passwd"};
    } else if (fault == "absurd") {
        // Qt's JSON arrays and objects are copied on reading, so the changed image goes back into
        // the array and the array into the manifest. Without both steps the edit would be lost.
        QJsonArray images = manifest["images"].toArray();
        QJsonObject master = images[0].toObject();
        master["size"] = 1e30;
        images[0] = master;
        manifest["images"] = images;
        resign();
    } else if (fault == "huge" || fault == "longer") {
        const int at = index_of(entries, "master.bin");
        QJsonArray images = manifest["images"].toArray();
        QJsonObject master = images[0].toObject();
        if (fault == "huge") {
            // The entry is as large as its line says, but cut short: read
            // whole, it would be found damaged instead.
            entries[at].bytes = QByteArray(5 * 1024 * 1024, '\x5A');
            master["size"] = double(entries[at].bytes.size());
            // The hash matches the large entry, which leaves the size as the one thing wrong with
            // this manifest line.
            master["sha256"] = QString(QCryptographicHash::hash(entries[at].bytes, QCryptographicHash::Sha256).toHex());
            images[0] = master;
            manifest["images"] = images;
            resign();
        } else {
            // The manifest is not touched: it still says 18384 bytes while the entry has 18385.
            entries[at].bytes.append('\0');
        }
    } else if (fault == "image-first") {
        // Shifts the manifest to the second place, so manifestAt is out of date from here on and
        // is not used again.
        entries.move(index_of(entries, "master.bin"), 0);
    }
    if (fault == "not-tar")
        write_file(dir, "bad.tar", pattern(20000, 9));
    else
        QVERIFY(write_entries(bad, entries));
    // The cut is made in the finished file, since write_entries can write just whole archives.
    if (fault == "truncated" || fault == "huge") {
        QFile cut(bad);
        // A tar holds its data uncompressed, so the image's first 64 bytes can be found in the raw
        // file, and their position is where the Master's data begins.
        const qint64 master = read_file(bad).indexOf(fault == "huge" ? QByteArray(64, '\x5A') : kMaster.left(64));
        QVERIFY(master > 0);
        // Keeps 1000 bytes of the Master image: of 18384 when truncated, of 5242880 when huge. The
        // headers before it stay whole.
        QVERIFY(cut.resize(master + 1000));
    }

    QByteArray key;
    QString why;
    QVERIFY(read_public_key(trusted, &key, &why) == BundleStatus::Ok);
    BundleContents contents;
    // The reason read_bundle leaves in why is used again below: the tool must print the same words
    // after the bundle's name.
    QCOMPARE(int(read_bundle(bad, &key, &contents, &why)), status);
    QVERIFY2(why.startsWith(reason), qPrintable(why));

    // A working device that would take the job, so an empty list of frames at the end means that
    // the run stopped before it sent one.
    SimDevice dev;
    QVERIFY(dev.start());
    Flash flash;
    QVERIFY(flash.run({"--port", dev.link, "--bundle", bad, "--trusted-key", trusted, "--json"}));
    QCOMPARE(flash.exitCode, 1);
    QCOMPARE(flash.err, "torvane-flash: bundle " + bad + ": " + why + "\n");
    // Even with --json there is no result on standard output, as no job was begun.
    QCOMPARE(flash.out, QString());
    QCOMPARE(dev.frames(), QStringList());
}

// Three devices from one bundle, one of them faulty: every device's line,
// log, JSON and record name the release; the records find its devices by
// it; and the failed one alone is run again from the same bundle.
void TestBundle::stationFromBundle()
{
    Station st;
    // The middle device gets the CM fault and the other two get 0, which leaves them to succeed.
    QVERIFY(st.start([](int i, sim::DevSimOptions &o) { o.cm_options.faults.nak_cm_block = i == 1 ? 2 : 0; }));
    QTemporaryDir dir;
    const QString db = dir.filePath("records.db");
    Flash flash;
    // One failed device is enough for exit code 1. The limit of 90 s grows with the build, to 270
    // s under AddressSanitizer.
    QVERIFY(flash.run(st.port_args() + QStringList{"--bundle", good_, "--trusted-key", public_, "--require-bundle",
                                                   "--json", "--records", db, "--log-dir", dir.filePath("logs")},
                      slow_ms(90000)));
    QCOMPARE(flash.exitCode, 1);
    // Other lines come before the JSON result, which is the last one. Without trimmed() the
    // closing newline would make the last piece an empty string.
    const QString result = flash.out.trimmed().split('\n').last();
    const QJsonArray entries = QJsonDocument::fromJson(result.toUtf8()).array();
    QCOMPARE(entries.size(), 3);
    // The tool reports the bundle by its absolute path, so the expected texts are built from that.
    const QString bundle = QFileInfo(good_).absoluteFilePath();
    for (int i = 0; i < 3; ++i) {
        const QJsonObject e = entries[i].toObject();
        // The results come in the order of the --port arguments, so the index is also that of the
        // device.
        QCOMPARE(e["result"].toString(), QString(i == 1 ? "FAIL" : "OK"));
        QCOMPARE(e["release"].toObject(),
                 (QJsonObject{{"name", "Torvane T3"}, {"version", "2.4.1"}, {"bundle", bundle}}));
        // An image out of a bundle has no file of its own and is named by the bundle's path, a
        // colon and the processor.
        QCOMPARE(e["processors"].toArray()[0].toObject()["image"].toString(), bundle + ":Master");
        QCOMPARE(e["processors"].toArray()[0].toObject()["sha256"].toString(),
                 QString(QCryptographicHash::hash(kMaster, QCryptographicHash::Sha256).toHex()));
        const QString log = QString::fromUtf8(read_file(e["log"].toString()));
        QVERIFY2(log.contains("\nRelease: Torvane T3 2.4.1, bundle " + bundle + "\n"), qPrintable(log));
    }
    // What went into the devices is what was signed.
    for (int i : {0, 2}) {
        // The simulator is stopped before its memory files are compared.
        st.devs[i].sim.stop();
        // This memory file begins at 0x4000, so the image is compared from that offset on: 18384 -
        // 16384 = 2000 bytes.
        QCOMPARE(st.devs[i].memory("master_flash_00004000").left(kMaster.size() - 0x4000), kMaster.mid(0x4000));
        // The first 0x400 bytes are left out of the comparison on both sides.
        QCOMPARE(st.devs[i].memory("cm_flash").left(kCm.size()).mid(0x400), kCm.mid(0x400));
    }
    // MultilineOption lets ^ match at the start of each line, so this counts one Release line for
    // each of the three ports.
    QCOMPARE(flash.out.count(QRegularExpression("^\\[tty[ABC]\\] Release: Torvane T3 2.4.1, bundle ",
                                                QRegularExpression::MultilineOption)),
             3);

    Flash found;
    QVERIFY(found.run({"records", "find", db, "--release", "2.4.1", "--json"}));
    QCOMPARE(found.exitCode, 0);
    const QJsonArray records = QJsonDocument::fromJson(found.out.toUtf8()).array();
    // The device that failed is on record too.
    QCOMPARE(records.size(), 3);
    for (const QJsonValue v : records)
        QCOMPARE(v.toObject()["release"].toObject(), (QJsonObject{{"name", "Torvane T3"}, {"version", "2.4.1"}}));
    Flash csv;
    QVERIFY(csv.run({"records", "find", db, "--release", "2.4.1", "--csv"}));
    const QStringList rows = csv.out.split("\r\n", Qt::SkipEmptyParts);
    // A header, then one row for each processor of each device: 1 + 3 * 3 = 10.
    QCOMPARE(rows.size(), 1 + 3 * 3);
    QVERIFY2(rows[0].endsWith(",release_name,release_version") && rows[1].endsWith(",Torvane T3,2.4.1"),
             qPrintable(rows[0] + "\n" + rows[1]));
    // The version is matched whole: 2.4 does not find 2.4.1, and a search without a hit ends with
    // exit code 1.
    Flash none;
    QVERIFY(none.run({"records", "find", db, "--release", "2.4"}));
    QCOMPARE(none.exitCode, 1);

    // The first run's whole output is saved, progress lines included, so the retry has to find the
    // result in it.
    const QString saved = write_file(dir, "result.json", flash.out.toUtf8());
    Flash again;
    // Neither ports nor bundle are given, as both come from the saved result. The trusted key is
    // still passed by the caller.
    QVERIFY(again.run({"--retry-failed", saved, "--trusted-key", public_, "--json", "--records", db}, slow_ms(90000)));
    // A run of one device ends with a JSON object, where a station's run ends with an array.
    const QJsonObject retried = QJsonDocument::fromJson(again.out.trimmed().split('\n').last().toUtf8()).object();
    QCOMPARE(retried["port"].toString(), st.devs[1].link);
    QCOMPARE(retried["release"].toObject()["version"].toString(), QString("2.4.1"));
    // With a single device the lines carry no port name in front.
    QVERIFY2(!again.out.contains("[tty"), qPrintable(again.out));
    Flash after;
    QVERIFY(after.run({"records", "find", db, "--release", "2.4.1", "--json"}));
    // The three records of the first run and one more from the retry.
    QCOMPARE(QJsonDocument::fromJson(after.out.toUtf8()).array().size(), 4);
}

// Loose files: the failed devices run again with the same files, the others
// not at all; a run with none failed has nothing to do.
void TestBundle::retryFailedLooseFiles()
{
    Station st;
    // Two devices this time, the first one faulty. The same count goes to port_args, whose default
    // is 3.
    QVERIFY(st.start([](int i, sim::DevSimOptions &o) { o.cm_options.faults.nak_cm_block = i == 0 ? 2 : 0; }, 2));
    QTemporaryDir dir;
    const QString cm = write_file(dir, "c.bin", kCm);
    Flash flash;
    QVERIFY(flash.run(st.port_args(2) + QStringList{"--cm", cm, "--json"}, slow_ms(90000)));
    QCOMPARE(flash.exitCode, 1);
    const QString saved = write_file(dir, "result.json", flash.out.toUtf8());
    const int framesOfGood = st.devs[1].frames().size();
    // The number must be above zero for the comparison after the retry to prove anything.
    QVERIFY(framesOfGood > 0);

    Flash again;
    QVERIFY(again.run({"--retry-failed", saved, "--json"}, slow_ms(90000)));
    const QJsonObject retried = QJsonDocument::fromJson(again.out.trimmed().split('\n').last().toUtf8()).object();
    QCOMPARE(retried["port"].toString(), st.devs[0].link);
    QCOMPARE(retried["processors"].toArray().size(), 1);
    // The saved result names the file by its absolute path, and the retry loads it from there.
    QCOMPARE(retried["processors"].toArray()[0].toObject()["image"].toString(), QFileInfo(cm).absoluteFilePath());
    QCOMPARE(st.devs[1].frames().size(), framesOfGood);

    // A real result edited by hand: the failed device is marked OK and the other already is, so no
    // failed one remains.
    QJsonArray allOk = QJsonDocument::fromJson(flash.out.trimmed().split('\n').last().toUtf8()).array();
    QJsonObject first = allOk[0].toObject();
    first["result"] = "OK";
    allOk[0] = first;
    // Counted after the retry, which added frames of its own.
    const int framesOfRetried = st.devs[0].frames().size();
    Flash nothing;
    QVERIFY(nothing.run({"--retry-failed", write_file(dir, "ok.json", QJsonDocument(allOk).toJson())}));
    QCOMPARE(nothing.exitCode, 0);
    QVERIFY2(nothing.err.contains("every device in it is OK: nothing to run again"), qPrintable(nothing.err));
    QCOMPARE(st.devs[0].frames().size(), framesOfRetried);
}

void TestBundle::usageErrors_data()
{
    QTest::addColumn<QStringList>("args");
    // 2 for arguments that do not fit together, 1 for arguments that do but name a file that is
    // not there.
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("said");
    QTest::newRow("loose files on a station held to bundles")
        << QStringList{"--port", "ttyX", "--cm", "c.bin", "--require-bundle"} << 2 << "signed bundles only";
    QTest::newRow("a bundle without a trusted key") << QStringList{"--port", "ttyX", "--bundle", "r.tar"} << 2
                                                    << "--bundle and --trusted-key go together";
    QTest::newRow("a bundle and loose files")
        << QStringList{"--port", "ttyX", "--bundle", "r.tar", "--trusted-key", "p.pub", "--master", "m.bin"} << 2
        << "not with --master";
    // Both files are absent and the message names the key, so the key is read before the bundle.
    QTest::newRow("a bundle that is not there")
        << QStringList{"--port", "ttyX", "--bundle", "r.tar", "--trusted-key", "p.pub"} << 1 << "bundle r.tar: p.pub: ";
    QTest::newRow("a retry with ports of its own") << QStringList{"--retry-failed", "r.json", "--port", "ttyX"} << 2
                                                   << "not with --port";
    QTest::newRow("a retry of a file that is not there") << QStringList{"--retry-failed", "r.json"} << 1
                                                         << "r.json: ";
    QTest::newRow("bundle make without a release version")
        << QStringList{"bundle", "make", "--key", "s.key", "--name", "T3", "--cm", "c.bin", "-o", "r.tar"} << 2
        << "bundle make takes --key, --name, --version and -o";
    QTest::newRow("bundle verify without a key") << QStringList{"bundle", "verify", "r.tar"} << 2
                                                 << "bundle verify takes FILE and --trusted-key";
    QTest::newRow("unknown bundle command") << QStringList{"bundle", "sign", "r.tar"} << 2
                                            << "Usage: torvane-flash bundle";
}

void TestBundle::usageErrors()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QString, said);
    QTemporaryDir dir;
    Flash flash;
    // An empty folder of its own, set before the start: relative names such as r.tar are sure to
    // be absent, and a file the tool left behind would show in the last check.
    flash.p.setWorkingDirectory(dir.path());
    QVERIFY(flash.run(args));
    QCOMPARE(flash.exitCode, exitCode);
    QVERIFY2(flash.err.contains(said), qPrintable(flash.err));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
}

// Runs without a display, as nothing here opens a window. The include after it is needed because
// the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestBundle)
#include "test_bundle.moc"

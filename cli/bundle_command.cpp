/*
 * Carries out the bundle subcommands of the command line: making a key pair, making a signed
 * bundle, and showing or verifying one. bundle_command parses the arguments, rejects options that
 * do not belong to the chosen command, and hands the parser and positionals to one handler, whose
 * return value becomes its own. The handlers leave keys, signing and archive reading to the bundle
 * functions, and turn a BundleStatus plus its one-line reason into a message and an exit code.
 * Nothing is kept between calls; the handlers count on the option check having run first.
 */
#include "bundle_command.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>

#include <cstdio>

#include "worker/image_check.h"
#include "session/job_record.h"
#include "cli/command_output.h"

namespace torvane {

namespace {

// kUsage is for a command line that cannot be carried out as written; kFailed is for a well-formed
// one whose work did not succeed, such as an unreadable key.
enum { kOk = 0, kFailed = 1, kUsage = 2 };

const char kUsageText[] =
    "Usage: torvane-flash bundle COMMAND ... [options]\n"
    "A bundle is one tar file of a release's images and their manifest, signed with a release key.\n"
    "\n"
    "  keygen SECRET PUBLIC     Make a release key pair: SECRET (made new, readable by its owner\n"
    "                           only; keep it off the stations) and PUBLIC (for --trusted-key).\n"
    "  make --key SECRET --name NAME --version V [--master F] [--cm F] [--dsp F] -o FILE\n"
    "                           Sign the images given, as release NAME V, into FILE (which must\n"
    "                           not exist). Images their processor would refuse are not taken.\n"
    "  show FILE [--trusted-key PUBLIC]\n"
    "                           The manifest, whether every image matches it and, with a key,\n"
    "                           whether the signature holds against it.\n"
    "  verify FILE --trusted-key PUBLIC\n"
    "                           Exits 0 only when the signature holds against PUBLIC and every\n"
    "                           image matches the manifest; else prints why and exits 1.\n";

int keygen(const QStringList &positional)
{
    // The command word itself is positional[0], so two file names make a size of 3.
    if (positional.size() != 3) {
        err("bundle keygen takes SECRET and PUBLIC (see torvane-flash bundle --help)");
        return kUsage;
    }
    QString why;
    if (generate_bundle_keys(positional[1], positional[2], &why) != BundleStatus::Ok) {
        err("bundle keygen: " + why);
        return kFailed;
    }
    QByteArray publicKey;
    read_public_key(positional[2], &publicKey, &why);
    out(QStringLiteral("Made secret key %1 (owner only) and public key %2, key %3\n")
            .arg(positional[1], positional[2], key_fingerprint(publicKey)));
    return kOk;
}

int make(const QStringList &positional, const QCommandLineParser &parser)
{
    // Files come in through options here, so the command word is the only positional; a stray file
    // name makes the size 2 and is refused.
    if (positional.size() != 1 || !parser.isSet("key") || !parser.isSet("name") || !parser.isSet("version")
        || !parser.isSet("o")) {
        err("bundle make takes --key, --name, --version and -o (see torvane-flash bundle --help)");
        return kUsage;
    }
    // The images are described as a job so that image_faults can check them. An image counts as
    // given when its option is present, whatever its value.
    JobSettings job;
    job.MasterEnable = parser.isSet("master");
    job.CMEnable = parser.isSet("cm");
    job.DSPEnable = parser.isSet("dsp");
    job.MasterPath = parser.value("master");
    job.CMPath = parser.value("cm");
    job.DSPPath = parser.value("dsp");
    if (!job.MasterEnable && !job.CMEnable && !job.DSPEnable) {
        err("bundle make: give at least one of --master, --cm, --dsp");
        return kUsage;
    }
    QByteArray secret;
    QString why;
    if (read_secret_key(parser.value("key"), &secret, &why) != BundleStatus::Ok) {
        err("bundle make: " + why);
        return kFailed;
    }
    // A bundle of an image its phase would refuse could only fail on the line.
    for (const ImageFault &fault : image_faults(job)) {
        // Returns on the first fault, before make_bundle is called, so no output file is begun for
        // a refused image.
        err(QStringLiteral("bundle make: %1 image %2: %3")
                .arg(bundle_processor_name(fault.chip), fault.path, fault.reason));
        return kFailed;
    }
    // Appended in the order Master, CM, DSP, whatever the order of the options. The images reach
    // make_bundle through this list; release.images and release.signer are left empty here.
    QVector<BundleSource> sources;
    if (job.MasterEnable)
        sources << BundleSource{ChipMaster, job.MasterPath};
    if (job.CMEnable)
        sources << BundleSource{ChipCM, job.CMPath};
    if (job.DSPEnable)
        sources << BundleSource{ChipDSP, job.DSPPath};
    BundleManifest release;
    release.name = parser.value("name");
    release.version = parser.value("version");
    release.madeAt = QDateTime::currentDateTimeUtc();
    release.madeBy = login_name();
    release.tool = QStringLiteral("torvane-flash %1").arg(QStringLiteral(TORVANE_VERSION));
    const BundleStatus status = make_bundle(secret, release, sources, parser.value("o"), &why);
    // Wiped before the status is looked at, so that both outcomes of make_bundle pass through it.
    secret.fill('\0');
    if (status != BundleStatus::Ok) {
        err("bundle make: " + why);
        return kFailed;
    }
    out(QStringLiteral("Made bundle %1: release %2 %3, %4 image(s)\n")
            .arg(parser.value("o"), release.name, release.version)
            .arg(sources.size()));
    return kOk;
}

QString manifest_text(const BundleManifest &m)
{
    // All six values go in through one arg call, which substitutes in a single pass: a release
    // name holding "%2" is printed as it stands. The signer is kept as hex, while key_fingerprint
    // takes the raw key bytes, hence fromHex.
    QString text = QStringLiteral("Release: %1 %2\nMade: %3 by %4 with %5\nSigner: key %6\n")
                       .arg(m.name, m.version, m.madeAt.toString(Qt::ISODate), m.madeBy, m.tool,
                            key_fingerprint(QByteArray::fromHex(m.signer)));
    for (const BundleImage &image : m.images)
        text += QStringLiteral("Image %1: %2, %3 bytes, SHA-256 %4\n")
                    .arg(bundle_processor_name(image.chip), image.entry)
                    .arg(image.size)
                    .arg(QString::fromLatin1(image.sha256));
    return text;
}

// Both commands read the bundle the same way. They differ in that verify requires a key and prints
// no manifest, while show takes the key as optional and prints the manifest.
int show_or_verify(const QString &command, const QStringList &positional, const QCommandLineParser &parser)
{
    const bool verify = command == QLatin1String("verify");
    if (positional.size() != 2 || (verify && !parser.isSet("trusted-key"))) {
        err(verify ? "bundle verify takes FILE and --trusted-key PUBLIC (see torvane-flash bundle --help)"
                   : "bundle show takes FILE (see torvane-flash bundle --help)");
        return kUsage;
    }
    const QString path = positional[1];
    QByteArray key;
    QString why;
    // The key file is read only when the option is given; a key that cannot be read ends the
    // command instead of falling back to an unchecked show.
    if (parser.isSet("trusted-key") && read_public_key(parser.value("trusted-key"), &key, &why) != BundleStatus::Ok) {
        err("bundle " + command + ": " + why);
        return kFailed;
    }
    BundleContents contents;
    // A null key tells read_bundle to skip the signature check, so an absent option must become
    // nullptr and not a pointer to the empty key.
    const BundleStatus status = read_bundle(path, parser.isSet("trusted-key") ? &key : nullptr, &contents, &why);
    // Shown, a bundle that fails its key still tells what it claims to be.
    BundleContents claimed;
    // Takes the second read's reason, so that why still holds the signature failure for the error
    // below.
    QString unused;
    // Only show, and only on Untrusted, reads again without a key. The manifest printed is then an
    // unproven claim, so the signature line follows it, and control still falls into the failure
    // branch below: show exits 1 here too.
    if (!verify && status == BundleStatus::Untrusted && read_bundle(path, nullptr, &claimed, &unused) == BundleStatus::Ok)
        out(manifest_text(claimed.manifest) + QStringLiteral("Signature: does not hold against key %1\n")
                                                  .arg(key_fingerprint(key)));
    if (status != BundleStatus::Ok) {
        err(QStringLiteral("bundle %1: %2").arg(path, why));
        return kFailed;
    }
    if (!verify)
        out(manifest_text(contents.manifest));
    out(contents.signatureChecked
            ? QStringLiteral("Signature: holds against key %1; every image matches the manifest\n")
                  .arg(key_fingerprint(key))
            : QStringLiteral("Signature: not checked (no --trusted-key); every image matches the manifest\n"));
    return kOk;
}

} // namespace

int bundle_command(const QStringList &args)
{
    QCommandLineParser parser;
    // A third string makes an option take a value; help has none and is a plain flag.
    parser.addOptions({{"key", "", "SECRET"},
                       {"name", "", "NAME"},
                       {"version", "", "V"},
                       {"master", "", "FILE"},
                       {"cm", "", "FILE"},
                       {"dsp", "", "FILE"},
                       {"o", "", "FILE"},
                       {"trusted-key", "", "PUBLIC"},
                       {"help", ""}});
    // parse takes the first list element as the program name and skips it, so one is put in front
    // of args. Unlike process, it returns on an error instead of ending the program.
    if (!parser.parse(QStringList{"torvane-flash bundle"} + args)) {
        err(parser.errorText() + " (see torvane-flash bundle --help)");
        return kUsage;
    }
    const QStringList positional = parser.positionalArguments();
    // Handled before the command is looked up, so --help works with no command or an unknown one.
    if (parser.isSet("help")) {
        out(QString::fromLatin1(kUsageText));
        return kOk;
    }
    // With no arguments, value(0) gives an empty string instead of failing on the index; it
    // matches no key below and leads to the usage text.
    const QString command = positional.value(0);
    // The parser knows the options of all commands together, so this table says which belong to
    // which. For example, "show FILE --name A" parses, but name is not in the list for show, so
    // the result is kUsage. A new option must be added both here and to the parser.
    const QHash<QString, QStringList> options = {
        {"keygen", {}},
        {"make", {"key", "name", "version", "master", "cm", "dsp", "o"}},
        {"show", {"trusted-key"}},
        {"verify", {"trusted-key"}},
    };
    const auto known = options.constFind(command);
    bool fits = known != options.constEnd();
    // For an unknown command, fits is already false and the && keeps known, then the end iterator,
    // from being dereferenced.
    for (const QString &name : parser.optionNames())
        fits = fits && known->contains(name);
    if (!fits) {
        std::fputs(kUsageText, stderr);
        return kUsage;
    }
    if (command == "keygen")
        return keygen(positional);
    if (command == "make")
        return make(positional, parser);
    // Only show and verify can get here, since the table has refused other words.
    return show_or_verify(command, positional, parser);
}

} // namespace torvane

// A release bundle: one tar file holding a release's images and a manifest
// of them (name, version, each image's processor, size and SHA-256, who made
// it, when, with which tool), the manifest signed with Ed25519. Nothing of a
// bundle is trusted before its signature holds against a key the station
// trusts and every image matches its manifest line.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QTemporaryDir>
#include <QVector>

#include <cstdint>

#include "master/flash_image.h"
#include "messages/gui_message.h"
#include "worker/cmdl.h"
#include "worker/job_records.h"

namespace torvane {

enum class BundleStatus {
    Ok = 0,
    CannotRead,   // a file is not there or not readable
    CannotWrite,  // a file could not be made (or exists already)
    BadKey,       // a key file that is not one of ours, or exposed to others
    Damaged,      // not a tar file, or cut short
    BadManifest,  // unsigned entries first, or a manifest that is not ours
    Untrusted,    // the signature does not hold against the trusted key
    BadEntry,     // an entry named or typed so that it could land off the bundle
    ExtraEntry,   // an entry the manifest does not name
    MissingEntry, // an image the manifest names and the archive lacks
    TooLarge,     // more bytes than its processor takes
    HashMismatch, // an image differs from its manifest line
};

// The entries every bundle starts with, in this order; the images follow.
constexpr char kManifestEntry[] = "manifest.json";
constexpr char kSignatureEntry[] = "manifest.sig";
constexpr int kBundleFormat = 1;
// A manifest names three images: anything near this size is not one.
constexpr int64_t kManifestMaxBytes = 64 * 1024;
// The CM image header counts blocks in 16 bits.
constexpr int64_t kCmImageMaxBlocks = 0xFFFF;
constexpr int64_t kCmImageMaxBytes = kCmImageMaxBlocks * kCmBlockBytes;

// The most bytes an image of `chip` may have in a bundle: what its phase
// would take, and so the most a bundle's entry is ever read into memory.
int64_t bundle_image_limit(int chip);
// "Master", "CM", "DSP"; empty for another chip.
QString bundle_processor_name(int chip);
// ChipMaster, ChipCM, ChipDSP; -1 for another name.
int bundle_processor_of(const QString &name);

struct BundleImage {
    int chip = ChipMaster;
    QString entry;      // its plain name in the archive
    int64_t size = 0;
    QByteArray sha256;  // lower-case hex
    QByteArray bytes;   // after a read: the entry's bytes, checked
};

struct BundleManifest {
    QString name;
    QString version;
    QDateTime madeAt;   // UTC
    QString madeBy;
    QString tool;       // "torvane-flash 0.33"
    QByteArray signer;  // the maker's public key, hex
    QVector<BundleImage> images; // in programming order
};

// Ed25519 keys, in files of two lines: a head naming the kind, then base64.
struct BundleKeys {
    QByteArray secret;  // 64 bytes
    QByteArray publicKey; // 32 bytes
};
// Makes a key pair; the secret file is made new (never over another file)
// readable by its owner only, and the key never passes through anything else.
BundleStatus generate_bundle_keys(const QString &secretPath, const QString &publicPath, QString *why);
// Refused when the file may be read or written by others than its owner.
BundleStatus read_secret_key(const QString &path, QByteArray *secret, QString *why);
BundleStatus read_public_key(const QString &path, QByteArray *publicKey, QString *why);
// The first 16 hex digits of the key's SHA-256: how messages name a key.
QString key_fingerprint(const QByteArray &publicKey);

struct BundleSource {
    int chip = ChipMaster;
    QString path;
};
// Writes `out` (which must not exist): the manifest of `images`, signed with
// `secret`, then the images.
BundleStatus make_bundle(const QByteArray &secret, const BundleManifest &release,
                         const QVector<BundleSource> &images, const QString &out, QString *why);

struct BundleContents {
    BundleManifest manifest;
    bool signatureChecked = false; // a trusted key was given (and it held)
};
// Reads and checks `path`: the signature first when `trustedKey` is given
// (null: shown unchecked), then each entry against the manifest, an image's
// size before any of its bytes. `why` says the first fault in one line.
BundleStatus read_bundle(const QString &path, const QByteArray *trustedKey, BundleContents *out, QString *why);

// The bundle's images, checked against `trustedKeyPath`, written into `dir`
// (private to this user) and ticked in `job`, each named by its processor.
// False with the reason in one line when anything of it does not hold; `job`
// and the manifest untouched then. Both front ends take a bundle through it.
bool take_bundle(const QString &bundlePath, const QString &trustedKeyPath, const QTemporaryDir &dir,
                 JobSettings *job, BundleManifest *release, QString *why);
// How logs and records name a bundle's image: "BUNDLE:Master".
QString bundle_image_name(const QString &bundlePath, int chip);

} // namespace torvane

// pellmire-keys: keys, NIP-19 names, signatures and NIP-44 messages on the core library. Each
// command reads its input, prints its result on standard output and its failures on standard
// error; everything runs on the main thread.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

/** Holds bytes that may be a secret. It grows by copying, and wipes every buffer it lets go of, so
 *  no copy of a key read in pieces is left behind in freed memory. */
class SecretText {
public:
    SecretText() = default;
    ~SecretText() { clear(); }
    SecretText(const SecretText &) = delete;
    SecretText &operator=(const SecretText &) = delete;

    /** Appends n bytes; false when memory runs out (what was held stays). */
    bool append(const char *p, size_t n);
    /** Wipes and releases what is held. */
    void clear();
    /** Drops the first n bytes (wiped), keeping the rest in place. */
    void drop_front(size_t n);
    /** The bytes, with a NUL after them (so that C functions can read them as a string). */
    const char *c_str() const { return data_ ? data_ : ""; }
    std::string_view view() const { return {c_str(), size_}; }
    size_t size() const { return size_; }

private:
    char *data_ = nullptr;
    size_t size_ = 0, capacity_ = 0;
};

/** Wipes a string's bytes in place (its buffer is then released as usual). */
void wipe(std::string &s);

/** Prints "pellmire-keys: <message>" on standard error. Returns 1, the failure status. */
int fail(const std::string &message);
/** As fail, followed by a hint to the command's --help. */
int usage_error(const std::string &command, const std::string &message);
/** Prints "pellmire-keys: warning: <message>" on standard error. */
void warn(const std::string &message);

/** Reads all of standard input into out. False with a message printed on a read error or when
 *  memory runs out. */
bool read_stdin(SecretText &out);
/** Reads a secret file into out, after checking that it is a regular file that no one but its
 *  owner may read or write (mode 0600 or stricter). False with a message printed otherwise. */
bool read_secret_file(const std::string &path, SecretText &out);

/** Where a command's private key comes from: --key-file, --key (with a warning), or else the
 *  first line of standard input, the rest of which is then the command's input. */
struct KeySource {
    std::string file;
    SecretText inline_key; // the --key value, copied out of the arguments (which are then wiped)
    bool has_inline = false;
};

/** Takes --key-file F or --key K at argv[i] into source (advancing i past the value). Returns 1
 *  when it took one, 0 when argv[i] is neither, -1 on a missing value (message printed). */
int take_key_option(const std::string &command, int argc, char **argv, int &i, KeySource &source);

/** Reads the private key (nsec or 64 hexadecimal digits, surrounding white space ignored) into
 *  key32, and, when input is not null, all of the command's input into it: standard input, less
 *  its first line when the key came from there. False with a message printed on any failure,
 *  key32 then wiped. */
bool read_private_key(const KeySource &source, unsigned char *key32, SecretText *input);

/** Parses a private key text (nsec or hex) into key32 and checks that it is a usable key. False
 *  with a message printed otherwise; key32 is then wiped. */
bool parse_private_key(std::string_view text, unsigned char *key32);

/** A pubkey given as hex or npub into 32 bytes; false with a message naming what when it is
 *  neither. */
bool parse_public_key(const std::string &what, std::string_view text, unsigned char *key32);

/** The text without ASCII white space at either end. */
std::string_view trim(std::string_view text);

/** Writes all of text to standard output; false (message printed) on a write error. */
bool write_out(std::string_view text);

int run_generate(int argc, char **argv);
int run_from_mnemonic(int argc, char **argv);
int run_encode(int argc, char **argv);
int run_decode(int argc, char **argv);
int run_sign(int argc, char **argv);
int run_verify(int argc, char **argv);
int run_encrypt(int argc, char **argv);
int run_decrypt(int argc, char **argv);

/** True when argv holds -h or --help after the command; the command then prints its usage. */
bool wants_help(int argc, char **argv);

/*
 * Exercises the signature, delta and patch functions on plain files, without a server. Each round
 * trip writes a basis and a changed file, signs the basis, computes the delta from that signature
 * and applies it to the basis again, which must give the changed file byte for byte. Signatures
 * come from librsync with the client's parameters or from writeSignature, so both directions are
 * covered. The remaining tests feed in unusable data and check the size limit of applyPatch.
 */
#include <gtest/gtest.h>

#include <librsync.h>

#include <cstdio>
#include <fstream>
#include <random>

#include "KoviUtility/tests/TestFolder.h"
#include "Tools/StorageServer/DavRsync.h"
#include "Tools/StorageServer/tests/DavTestSupport.h"

using namespace StorageServer::Dav;
using KoviTest::readBytes;

namespace {

void writeBytes(const std::filesystem::path& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary) << bytes;
}

std::string randomBytes(std::size_t count, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator());
    }
    return bytes;
}

// The client signs with 64 KiB blocks and 8-byte strong sums.
void clientSignature(const std::filesystem::path& file, const std::filesystem::path& signature)
{
    std::FILE* in = std::fopen(file.c_str(), "rb");
    std::FILE* out = std::fopen(signature.c_str(), "wb");
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(rs_sig_file(in, out, 65536, 8, RS_BLAKE2_SIG_MAGIC, nullptr), RS_DONE);
    std::fclose(in);
    std::fclose(out);
}

class DavRsyncTests : public ::testing::Test {
protected:
    std::filesystem::path file(const char* name) const { return folder_.path() / name; }

    KoviTest::TestFolder folder_;
};

} // namespace

TEST_F(DavRsyncTests, DeltaFromClientSignatureRebuildsServerCopy)
{
    const std::string basis = randomBytes(1'000'000, 1);
    std::string changed = basis;
    changed.replace(400'000, 10, "0123456789abcdef"); // grows by six bytes in the middle
    changed += "tail";
    writeBytes(file("basis"), basis);
    writeBytes(file("server"), changed);
    clientSignature(file("basis"), file("sig"));

    // The change lies in the block from 393,216 to 458,751, which costs 65,542 literal bytes. Even
    // with the short last block and the added tail sent as literals, that makes about 82,500
    // bytes, well under the bound.
    writeDelta(file("sig"), file("server"), file("delta"));
    // Most of the content must travel as copies, not literals.
    EXPECT_LT(std::filesystem::file_size(file("delta")), 250'000u);
    applyPatch(file("basis"), file("delta"), file("rebuilt"));
    EXPECT_EQ(readBytes(file("rebuilt")), changed);
}

TEST_F(DavRsyncTests, ServerSignatureServesClientDeltaForPatch)
{
    // An empty basis, a single byte, exactly 64 KiB and a length that leaves an odd remainder.
    for (std::size_t size : {0u, 1u, 65536u, 200'001u}) {
        const std::string server = randomBytes(size, 2);
        // The 1,000 bytes in front shift the whole basis, so matches lie at unaligned offsets.
        // With size 0 there is nothing to copy and the delta is all literals.
        const std::string client = randomBytes(1000, 3) + server;
        writeBytes(file("server"), server);
        writeBytes(file("client"), client);
        writeSignature(file("server"), file("sig"));
        writeDelta(file("sig"), file("client"), file("delta"));
        applyPatch(file("server"), file("delta"), file("patched"));
        EXPECT_EQ(readBytes(file("patched")), client) << size;
    }
}

TEST_F(DavRsyncTests, UnusableInputIsAnInputError)
{
    writeBytes(file("small"), "short basis");
    writeBytes(file("big"), randomBytes(200'000, 4));
    // A delta made against a larger basis copies bytes the small one does not have.
    writeSignature(file("big"), file("bigsig"));
    // The target is the second half of the big file, so its copies start at offset 100,000 or
    // later, far behind the 11 bytes of the small basis.
    writeBytes(file("target"), readBytes(file("big")).substr(100'000));
    writeDelta(file("bigsig"), file("target"), file("delta"));
    EXPECT_THROW(applyPatch(file("small"), file("delta"), file("out")), RsyncInputError);

    writeBytes(file("garbage"), randomBytes(500, 5));
    EXPECT_THROW(applyPatch(file("small"), file("garbage"), file("out")), RsyncInputError);
    const std::string delta = readBytes(file("delta"));
    writeBytes(file("cut"), delta.substr(0, delta.size() / 2));
    // The basis is the right one here; only the missing end of the delta can cause the error.
    EXPECT_THROW(applyPatch(file("big"), file("cut"), file("out")), RsyncInputError);

    // Signatures: garbage, too short, and a header asking for a 1 GiB block.
    writeBytes(file("sig1"), randomBytes(100, 6));
    writeBytes(file("sig2"), "rs");
    // The length is given because the text contains zero bytes: without it the string would end
    // after five bytes.
    writeBytes(file("sig3"), std::string("\x72\x73\x01\x37\x40\x00\x00\x00\x00\x00\x00\x08", 12));
    for (const char* name : {"sig1", "sig2", "sig3"}) {
        EXPECT_THROW(writeDelta(file(name), file("big"), file("out")), RsyncInputError) << name;
    }
}

TEST_F(DavRsyncTests, PatchStopsAtItsLimitAndLeavesNoResult)
{
    writeBytes(file("basis"), randomBytes(4096, 7));
    // A thousand copies of the whole basis: six kilobytes of delta for four megabytes of result.
    writeBytes(file("delta"), StorageServer::Testing::repeatedCopies(4096, 1000));
    applyPatch(file("basis"), file("delta"), file("whole"));
    ASSERT_EQ(std::filesystem::file_size(file("whole")), 4096u * 1000);

    // One byte below the 4,096,000 the delta produces is already too little; the limit itself is
    // still allowed, as the exact case below shows.
    EXPECT_THROW(applyPatch(file("basis"), file("delta"), file("cut"), 4096u * 1000 - 1), PatchTooLarge);
    EXPECT_FALSE(std::filesystem::exists(file("cut")));
    applyPatch(file("basis"), file("delta"), file("exact"), 4096u * 1000);
    EXPECT_EQ(readBytes(file("exact")), readBytes(file("whole")));
}

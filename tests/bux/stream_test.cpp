/*
 * Checks the memory, file and null streams through their common store, fetch, seek, skip and
 * length calls, then the binary writer and reader that sit on top of a stream. Sequential calls
 * advance the position, while the forms that take an offset leave it where it was. The streams
 * differ in how they treat moves out of range and in when they report the end. A growing memory
 * stream can be longer than what was written, so tests cut it to the position before reading the
 * content back or handing it over.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bux/binary_io.h"
#include "bux/data.h"
#include "bux/stream.h"

namespace {

// A path in the test's temporary folder, removed again when the fixture ends.
class TempFile {
public:
    // The process id in the name keeps test runs going on at the same time apart. Any leftover of
    // that name is removed first, because one test expects the file not to exist yet.
    explicit TempFile(const char* name) : iPath(testing::TempDir() + "quor_stream_" + name + "_" + std::to_string(getpid())) {
        unlink(iPath.c_str());
    }
    // POSIX lets a name be removed while the file is still open, so this works even if a stream on
    // the path has not been closed.
    ~TempFile() { unlink(iPath.c_str()); }
    const char* path() const { return iPath.c_str(); }

private:
    std::string iPath;
};

// Gives n bytes whose values are their own indexes modulo 256, so a misplaced byte is easy to
// spot; index 300, for example, holds 44.
std::vector<uint8_t> counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
    return v;
}

TEST(MemoryIO, GrowsByTheLargerOfBlockSizeAndShortfall) {
    struct Case {
        uint64_t length, block, write, wantLength;
    } cases[] = {
        {512, 512, 600, 1024},   // shortfall 88 < block: one block
        {64, 64, 300, 300},      // shortfall 236 > block: exactly the shortfall
        {0, 128, 1, 128},        // empty growable buffer
        {16, 0, 17, 16},         // block size 0 never grows: nothing written
    };
    for (const Case& c : cases) {
        BUXCMemoryIO* m = BUXCMemoryIO::memoryWithLength_andBlockSize(c.length, c.block);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->getLength(), c.length);
        EXPECT_EQ(m->position(), 0u);
        std::vector<uint8_t> data = counting(c.write);
        uint64_t wrote = m->store_bytesFrom(data.size(), data.data());
        // The write is all or nothing. In the last case 17 bytes do not fit into 16 and the buffer
        // cannot grow, so nothing is stored and both position and length stay as they were.
        bool fits = c.wantLength >= c.write;
        EXPECT_EQ(wrote, fits ? c.write : 0) << c.length << "/" << c.block;
        EXPECT_EQ(m->getLength(), c.wantLength);
        EXPECT_EQ(m->position(), fits ? c.write : 0);
        if (fits) {
            EXPECT_EQ(memcmp(m->bytes(), data.data(), data.size()), 0);
        }
    }
}

TEST(MemoryIO, BorrowedBufferNeverGrowsAndIsNotFreed) {
    uint8_t buffer[8] = {};
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithBytesNoCopy_length(buffer, sizeof buffer);
    // A block size would let an owned buffer grow; here it must have no effect, since the memory
    // belongs to the caller.
    m->setBlockSize(64);
    const uint8_t nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Nine bytes into eight are refused as a whole. The position therefore stays at 0, and the
    // store of eight below fills the array exactly.
    EXPECT_EQ(m->store_bytesFrom(9, nine), 0u);
    EXPECT_FALSE(m->setLength(16));
    EXPECT_EQ(m->store_bytesFrom(8, nine), 8u);
    // The stream writes straight into the caller's array, with no copy between.
    EXPECT_EQ(buffer[7], 8);
    EXPECT_TRUE(m->isEndReached());
    EXPECT_TRUE(m->dispose());
    EXPECT_TRUE(m->isDisposed());
    EXPECT_EQ(buffer[0], 1);  // still ours: the stream only forgot it
}

TEST(MemoryIO, MovesAreClampedToTheBuffer) {
    std::vector<uint8_t> data = counting(10);
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithBytes_length(data.data(), data.size());
    ASSERT_EQ(m->seek(4), kBUXStatusOK);
    // From position 4 a move by -10 would end at -6; it stops at 0 and still reports success.
    EXPECT_EQ(m->skip(-10), kBUXStatusOK);
    EXPECT_EQ(m->position(), 0u);
    // INT64_MIN has no positive counterpart in 64 bits, so the distance cannot be found by simply
    // negating it.
    EXPECT_EQ(m->skip(INT64_MIN), kBUXStatusOK);
    EXPECT_EQ(m->position(), 0u);
    EXPECT_EQ(m->seek(1000), kBUXStatusOK);
    EXPECT_EQ(m->position(), 10u);
    EXPECT_EQ(m->skip(-3), kBUXStatusOK);
    EXPECT_EQ(m->position(), 7u);
    // Adding INT64_MAX to position 7 would overflow a signed 64-bit sum; the move must end at the
    // length, 10.
    EXPECT_EQ(m->skip(INT64_MAX), kBUXStatusOK);
    EXPECT_EQ(m->position(), 10u);
    EXPECT_TRUE(m->isEndReached());
    EXPECT_EQ(m->rewind(), kBUXStatusOK);
    EXPECT_FALSE(m->isEndReached());
    // The counterpart of rewind: it moves to the end, not back to an earlier position.
    EXPECT_EQ(m->unwind(), kBUXStatusOK);
    EXPECT_EQ(m->position(), 10u);
}

TEST(MemoryIO, ReadsStopAtTheLengthAndOffsetFormsKeepThePosition) {
    std::vector<uint8_t> data = counting(10);
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithBytes_length(data.data(), data.size());
    uint8_t out[16] = {};
    // Ten bytes less offset 7 leaves three, so a request for 16 is cut to 3.
    EXPECT_EQ(m->fetch_bytesInto_atOffset(16, out, 7), 3u);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(m->fetch_bytesInto_atOffset(1, out, 10), 0u);
    // Offset plus size wraps to 0 here, so a bounds check on the plain sum would let the read
    // through.
    EXPECT_EQ(m->fetch_bytesInto_atOffset(1, out, UINT64_MAX), 0u);
    EXPECT_EQ(m->position(), 0u);
    // The position is still 0 after the offset reads, so 4 bytes come first, then the remaining 6,
    // then none.
    EXPECT_EQ(m->fetch_bytesInto(4, out), 4u);
    EXPECT_EQ(m->fetch_bytesInto(16, out), 6u);
    EXPECT_EQ(out[0], 4);
    EXPECT_EQ(m->fetch_bytesInto(16, out), 0u);
    const uint8_t x = 0xEE;
    EXPECT_EQ(m->store_bytesFrom_atOffset(1, &x, 2), 1u);
    EXPECT_EQ(m->position(), 10u);
    EXPECT_EQ(*m->bytesAt(2), 0xEE);
    // Valid offsets run from 0 to 9; the length itself already gives null.
    EXPECT_EQ(m->bytesAt(10), nullptr);
    // Offsets that would overflow are refused, never wrapped.
    EXPECT_EQ(m->store_bytesFrom_atOffset(2, &x, UINT64_MAX), 0u);
}

TEST(MemoryIO, ShiftLeftMovesTheTailToTheFront) {
    std::vector<uint8_t> data = counting(10);
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithBytes_length(data.data(), data.size());
    m->seek(5);
    // Byte i takes the value of byte i + 3 and the position drops from 5 to 2. The length stays
    // 10, so just the first seven bytes are checked; the last three have no defined source.
    m->shiftLeftBy(3);
    EXPECT_EQ(m->getLength(), 10u);
    EXPECT_EQ(m->position(), 2u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(m->bytes()[i], i + 3);
    m->shiftLeftBy(4);  // more than the position: stops at 0
    EXPECT_EQ(m->position(), 0u);
    m->shiftLeftBy(10);  // not below the length: nothing
    // The shifts by 3 and 4 add up to 7, so the first byte is the original byte 7, and the shift
    // by 10 left it alone.
    EXPECT_EQ(m->bytes()[0], 7);
}

TEST(MemoryIO, WithoutStorageRefusesEverything) {
    // new_ returns an owned object without any buffer, so it is put into the pool by hand and
    // counts as disposed from the start.
    BUXCMemoryIO* m = BUXFAutorelease(BUXCMemoryIO::new_());
    ASSERT_NE(m, nullptr);
    const uint8_t b = 1;
    uint8_t out;
    EXPECT_TRUE(m->isDisposed());
    EXPECT_TRUE(m->isEndReached());
    EXPECT_EQ(m->store_bytesFrom(1, &b), 0u);
    EXPECT_EQ(m->fetch_bytesInto(1, &out), 0u);
    EXPECT_FALSE(m->setLength(4));
    for (uint32_t status : {m->seek(0), m->skip(1), m->rewind(), m->unwind()}) {
        EXPECT_EQ(status, kBUXStatusNoStorage);
    }
    EXPECT_EQ(m->getLength(), 0u);
    EXPECT_EQ(m->position(), 0u);
    EXPECT_EQ(m->bytesAt(0), nullptr);
}

TEST(MemoryIO, DataTransferHandsTheBufferOver) {
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 16);
    m->store_bytesFrom(5, "abcde");
    // The first store grew the buffer from 0 to one block of 16. Cutting it to the position, 5,
    // makes the data objects below cover just the text.
    m->setLength(m->position());
    BUXCData* shared = m->dataWithCopy(false);
    // The length asked for is limited to what the stream holds, so 99 becomes 5.
    BUXCData* copied = m->dataWithLength_copy(99, true);
    ASSERT_NE(shared, nullptr);
    ASSERT_NE(copied, nullptr);
    EXPECT_EQ(shared->bytes(), m->bytes());
    EXPECT_NE(copied->bytes(), m->bytes());
    EXPECT_EQ(copied->length(), 5u);
    // The address is noted before the transfer because the stream gives up its buffer in it and
    // has nothing left to compare with.
    const uint8_t* buffer = m->bytes();
    BUXCData* data = m->dataWithTransfert();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->bytes(), buffer);  // the very buffer, not a copy (freed by the data object)
    EXPECT_EQ(data->length(), 5u);
    EXPECT_EQ(memcmp(data->bytes(), "abcde", 5), 0);
    EXPECT_TRUE(m->isDisposed());
    EXPECT_EQ(m->getLength(), 0u);
    EXPECT_EQ(m->seek(0), kBUXStatusNoStorage);
    EXPECT_EQ(m->dataWithTransfert(), nullptr);
    EXPECT_EQ(m->dataWithCopy(true), nullptr);
}

TEST(StreamIO, OpensCreatesAndRefusesAsAsked) {
    TempFile file("open");
    EXPECT_EQ(BUXCStreamIO::streamWithPath_readOnly(file.path(), true), nullptr);
    // A read-only open must fail on a missing file without creating it on the way.
    EXPECT_NE(access(file.path(), F_OK), 0);
    BUXCStreamIO* rw = BUXCStreamIO::streamWithPath(file.path());
    ASSERT_NE(rw, nullptr);
    EXPECT_EQ(access(file.path(), F_OK), 0);
    EXPECT_TRUE(rw->isWritable());
    EXPECT_EQ(rw->store_bytesFrom(5, "hello"), 5u);
    // Disposing closes the stream; the read-only stream opened below must then find all five bytes
    // in the file.
    rw->dispose();
    EXPECT_EQ(rw->store_bytesFrom(5, "hello"), 0u);
    EXPECT_EQ(rw->seek(0), kBUXStatusNoStorage);

    BUXCStreamIO* ro = BUXCStreamIO::streamWithPath_readOnly(file.path(), true);
    ASSERT_NE(ro, nullptr);
    EXPECT_FALSE(ro->isWritable());
    EXPECT_EQ(ro->store_bytesFrom(1, "x"), 0u);
    EXPECT_EQ(ro->store_bytesFrom_atOffset(1, "x", 0), 0u);
    EXPECT_FALSE(ro->setLength(2));
    // The refused stores and the refused setLength left the file at its five bytes.
    EXPECT_EQ(ro->getLength(), 5u);
    // The sixth byte stays zero and ends the text for the string comparison.
    char text[6] = {};
    EXPECT_EQ(ro->fetch_bytesInto(5, text), 5u);
    EXPECT_STREQ(text, "hello");
}

TEST(StreamIO, EndIsReachedOnlyWhenAReadMeetsIt) {
    TempFile file("end");
    BUXCStreamIO* s = BUXCStreamIO::streamWithPath(file.path());
    ASSERT_NE(s, nullptr);
    s->store_bytesFrom(4, "abcd");
    s->rewind();
    char buffer[8];
    EXPECT_EQ(s->fetch_bytesInto(4, buffer), 4u);
    EXPECT_EQ(s->position(), 4u);
    EXPECT_FALSE(s->isEndReached());  // position at the end, but no read has met it
    // Asking for one byte past the end is what sets the mark.
    EXPECT_EQ(s->fetch_bytesInto(1, buffer), 0u);
    EXPECT_TRUE(s->isEndReached());

    uint8_t bytes[4] = {1, 2, 3, 4};
    // A memory stream serves as the contrast: having its position at the length is enough to
    // report the end, with no failed read needed.
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithBytesNoCopy_length(bytes, 4);
    m->fetch_bytesInto(4, buffer);
    EXPECT_TRUE(m->isEndReached());
}

TEST(StreamIO, MixedReadsWritesAndOffsetFormsKeepThePosition) {
    TempFile file("mixed");
    // In C mode strings, w+ creates or empties the file and allows both reading and writing.
    BUXCStreamIO* s = BUXCStreamIO::streamWithPath_access(file.path(), "w+b");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->store_bytesFrom(6, "abcdef"), 6u);
    EXPECT_EQ(s->seek(2), kBUXStatusOK);
    char c;
    EXPECT_EQ(s->fetch_bytesInto(1, &c), 1u);
    EXPECT_EQ(c, 'c');
    // A write right after a read, with no seek between, lands at the position.
    EXPECT_EQ(s->store_bytesFrom(1, "X"), 1u);
    // Seeking to 2 and reading one byte gives position 3, so X replaced the d and the position
    // moved on to 4.
    EXPECT_EQ(s->position(), 4u);
    char back[6];
    EXPECT_EQ(s->fetch_bytesInto_atOffset(6, back, 0), 6u);
    EXPECT_EQ(std::string(back, 6), "abcXef");
    EXPECT_EQ(s->position(), 4u);
    EXPECT_EQ(s->store_bytesFrom_atOffset(2, "YZ", 0), 2u);
    EXPECT_EQ(s->position(), 4u);
    // Going back 4 from position 4 reaches exactly 0, which also confirms that the offset store
    // did not move the position.
    EXPECT_EQ(s->skip(-4), kBUXStatusOK);
    EXPECT_EQ(s->fetch_bytesInto(6, back), 6u);
    EXPECT_EQ(std::string(back, 6), "YZcXef");
    // A file stream reports a move before the start as a failure, where the memory stream stops at
    // 0 and reports success.
    EXPECT_EQ(s->skip(-100), kBUXStatusFailure);
    EXPECT_EQ(s->unwind(), kBUXStatusOK);
    EXPECT_EQ(s->position(), 6u);
}

TEST(StreamIO, OffsetFormsSeeWhatSequentialFormsBufferAndTheReverse) {
    TempFile file("interplay");
    BUXCStreamIO* s = BUXCStreamIO::streamWithPath_access(file.path(), "w+b");
    ASSERT_NE(s, nullptr);
    // An unflushed sequential write is visible to a positioned read at once.
    EXPECT_EQ(s->store_bytesFrom(8, "abcdefgh"), 8u);
    char back[8];
    // Three bytes from offset 5 are f, g and h; the position stays at 8, after the sequential
    // write.
    EXPECT_EQ(s->fetch_bytesInto_atOffset(3, back, 5), 3u);
    EXPECT_EQ(std::string(back, 3), "fgh");
    EXPECT_EQ(s->position(), 8u);
    // A sequential read fills stdio's buffer with the whole file; a positioned write ahead of
    // the position must show in the next sequential read.
    EXPECT_EQ(s->rewind(), kBUXStatusOK);
    EXPECT_EQ(s->fetch_bytesInto(2, back), 2u);
    EXPECT_EQ(s->store_bytesFrom_atOffset(3, "XYZ", 3), 3u);
    EXPECT_EQ(s->position(), 2u);
    EXPECT_EQ(s->fetch_bytesInto(6, back), 6u);
    // The file now reads abcXYZgh, so the six bytes from position 2 begin with the untouched c.
    EXPECT_EQ(std::string(back, 6), "cXYZgh");
    // A read that met the end leaves the mark until a positioned access, which clears it as a
    // seek would.
    EXPECT_EQ(s->fetch_bytesInto(1, back), 0u);
    EXPECT_TRUE(s->isEndReached());
    EXPECT_EQ(s->fetch_bytesInto_atOffset(1, back, 0), 1u);
    EXPECT_FALSE(s->isEndReached());
    EXPECT_EQ(s->position(), 8u);
    // Positioned writes past the end extend the file and leave a zero-filled gap.
    EXPECT_EQ(s->store_bytesFrom_atOffset(1, "!", 11), 1u);
    // One byte at offset 11 makes the length 12; offsets 8 to 10 are the gap.
    EXPECT_EQ(s->getLength(), 12u);
    EXPECT_EQ(s->fetch_bytesInto_atOffset(8, back, 4), 8u);
    // The expected text is built with an explicit length, because the zero bytes of the gap would
    // otherwise end it early.
    EXPECT_EQ(std::string(back, 8), std::string("YZgh\0\0\0!", 8));
    // Then a sequential write continues where the position stood.
    EXPECT_EQ(s->store_bytesFrom(1, "+"), 1u);
    s->flush();
    // The plus sign lands at offset 8, the first byte of the gap, since the positioned write at 11
    // did not move the position.
    EXPECT_EQ(s->fetch_bytesInto_atOffset(1, back, 8), 1u);
    EXPECT_EQ(back[0], '+');
}

TEST(StreamIO, SetLengthTruncatesAndExtendsBeyond4GiB) {
    TempFile file("length");
    const uint64_t big = (5ull << 30) + 3;  // 5 GiB + 3: offsets beyond 32 bits
    // File systems with sparse files store such a length without filling the disk.
    BUXCStreamIO* s = BUXCStreamIO::streamWithPath_length(file.path(), big);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->getLength(), big);
    EXPECT_EQ(s->position(), 0u);
    // Cut to 32 bits this offset would be 17, so a narrow offset anywhere on the way would hit the
    // wrong place.
    const uint64_t far = (4ull << 30) + 17;
    EXPECT_EQ(s->store_bytesFrom_atOffset(3, "far", far), 3u);
    EXPECT_EQ(s->seek(far), kBUXStatusOK);
    EXPECT_EQ(s->position(), far);
    char text[3];
    EXPECT_EQ(s->fetch_bytesInto(3, text), 3u);
    EXPECT_EQ(std::string(text, 3), "far");
    // Starting from 0xFF shows that the zero really was read from the extended part of the file.
    uint8_t last = 0xFF;
    EXPECT_EQ(s->fetch_bytesInto_atOffset(1, &last, big - 1), 1u);
    EXPECT_EQ(last, 0);
    EXPECT_TRUE(s->setLength(10));
    EXPECT_EQ(s->getLength(), 10u);
    // An existing file is kept by the length form, then sized.
    s->dispose();
    // The file was left at 10 bytes and is extended to 12 on opening.
    BUXCStreamIO* again = BUXCStreamIO::streamWithPath_length(file.path(), 12);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->getLength(), 12u);
}

TEST(NullIO, CountsWithoutStoring) {
    BUXCNullIO* n = BUXCNullIO::null();
    ASSERT_NE(n, nullptr);
    std::vector<uint8_t> data = counting(100);
    EXPECT_EQ(n->store_bytesFrom(100, data.data()), 100u);
    EXPECT_EQ(n->store_bytesFrom_atOffset(20, data.data(), 200), 20u);
    // The offset store ends at 200 + 20 = 220 and sets the length, while the position stays at 100
    // from the sequential store.
    EXPECT_EQ(n->getLength(), 220u);
    EXPECT_EQ(n->position(), 100u);
    EXPECT_EQ(n->store_bytesFrom(0, data.data()), 0u);
    uint8_t out[4] = {9, 9, 9, 9};
    // From offset 210 there are 10 bytes up to the length 220. They are counted, but the output is
    // left untouched.
    EXPECT_EQ(n->fetch_bytesInto_atOffset(50, out, 210), 10u);
    EXPECT_EQ(n->fetch_bytesInto_atOffset(1, out, 220), 0u);
    EXPECT_EQ(out[0], 9);  // nothing copied
    n->seek(215);
    EXPECT_EQ(n->fetch_bytesInto(50, out), 5u);
    EXPECT_TRUE(n->isEndReached());
    // Like the memory stream, the null stream stops at 0 when moved before its start.
    EXPECT_EQ(n->skip(-1000), kBUXStatusOK);
    EXPECT_EQ(n->position(), 0u);
    EXPECT_EQ(BUXCNullIO::nullWithLength(7)->getLength(), 7u);
}

TEST(BinaryWriterReader, HostOrderValuesRoundTrip) {
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithLength_andBlockSize(0, 64);
    BUXCBinaryWriter* w = BUXCBinaryWriter::writerWithTarget(m);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->writeUint16(0x0102));
    const uint8_t le[2] = {0x02, 0x01};
    // Finds the byte order of the host: a 16-bit 1 has its low byte first on a little-endian
    // machine. The expected bytes are compared just there, since values are written in host order.
    uint16_t probe = 1;
    bool littleEndian = *reinterpret_cast<uint8_t*>(&probe) == 1;
    if (littleEndian) {
        EXPECT_EQ(memcmp(m->bytes(), le, 2), 0);
    }
    EXPECT_TRUE(w->writeReal64(-2.5));
    EXPECT_TRUE(w->writeReal32(0.25f));
    EXPECT_TRUE(w->writeSint64(INT64_MIN));
    EXPECT_TRUE(w->writeSint32(-7));
    EXPECT_TRUE(w->writeSint16(-300));
    EXPECT_TRUE(w->writeUint64(UINT64_MAX));
    EXPECT_TRUE(w->writeUint32(0xDEADBEEF));
    EXPECT_TRUE(w->writeByte(0xAB));
    EXPECT_TRUE(w->writeBool(true));
    EXPECT_TRUE(w->writeBuffer_length("xyz", 3));
    // The sizes add up to 45 with no padding or type marks between the values, so a reader must
    // ask for the same types in the same order.
    EXPECT_EQ(m->position(), 2u + 8 + 4 + 8 + 4 + 2 + 8 + 4 + 1 + 1 + 3);

    // The buffer grew by whole blocks: cut it to what was written.
    ASSERT_TRUE(m->setLength(m->position()));
    // The first block is 64 bytes long. Had the length not been cut to 45, the reads at the end
    // would find 19 spare bytes instead of the end.
    m->rewind();
    BUXCBinaryReader* r = BUXCBinaryReader::readerWithSource(m);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->readUint16(), 0x0102);
    EXPECT_EQ(r->readReal64(), -2.5);
    float f = 0;
    EXPECT_TRUE(r->readReal32(&f));
    EXPECT_EQ(f, 0.25f);
    EXPECT_EQ(r->readSint64(), INT64_MIN);
    EXPECT_EQ(r->readSint32(), -7);
    EXPECT_EQ(r->readSint16(), -300);
    EXPECT_EQ(r->readUint64(), UINT64_MAX);
    EXPECT_EQ(r->readUint32(), 0xDEADBEEFu);
    EXPECT_EQ(r->readByte(), 0xAB);
    EXPECT_TRUE(r->readBool());
    char xyz[3];
    // The result is 1 when the whole buffer was read, not the number of bytes.
    EXPECT_EQ(r->readBuffer_length(xyz, 3), 1u);
    // At the end: values read as 0 and the out forms leave their place alone.
    EXPECT_EQ(r->readUint32(), 0u);
    uint64_t keep = 42;
    EXPECT_FALSE(r->readUint64(&keep));
    EXPECT_EQ(keep, 42u);
    EXPECT_EQ(r->readBuffer_length(xyz, 3), 0u);
}

TEST(BinaryWriterReader, ShortWritesReportFailureAndNoTargetGivesNothing) {
    // Three bytes hold one 16-bit value and leave a single byte, too little for the second, so
    // that write must report failure.
    uint8_t small[3];
    BUXCMemoryIO* m = BUXCMemoryIO::memoryWithBytesNoCopy_length(small, sizeof small);
    BUXCBinaryWriter* w = BUXCBinaryWriter::writerWithTarget(m);
    EXPECT_TRUE(w->writeUint16(1));
    EXPECT_FALSE(w->writeUint16(2));
    EXPECT_EQ(BUXCBinaryWriter::writerWithTarget(nullptr), nullptr);
    EXPECT_EQ(BUXCBinaryReader::readerWithSource(nullptr), nullptr);
}

TEST(BinaryWriterReader, HoldsItsStream) {
    BUXCMemoryIO* m = BUXCMemoryIO::alloc()->initWithLength(4);
    BUXCBinaryWriter* w = BUXCBinaryWriter::alloc()->initWithTarget(m);
    // One reference belongs to the test and one to the writer; releasing the writer must give its
    // own back.
    EXPECT_EQ(m->retainCount(), 2u);
    w->release();
    EXPECT_EQ(m->retainCount(), 1u);
    m->release();
}

}  // namespace

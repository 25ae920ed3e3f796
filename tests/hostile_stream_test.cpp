// hostile_stream_test.cpp: damaged or hostile compressed data: every stream
// either yields the member's size in bytes or ends with "Bad table", and
// never reads past the member or outside the decoder's arrays.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "inprocess.h"
#include "ku.h"
#include "streamwriter.h"

using namespace ku;

namespace {

using kutest::BitWriter;

// Pieces of a block header that are valid on their own.
// t code: symbols 0 to 3, two bits each (00 one zero, 01 short run, 10 long run, 11 length 1).
void t_four(BitWriter& w) {
    w.put(5, 4);
    w.put_len(2);
    w.put_len(2);
    w.put_len(2);
    w.put(2, 0);
    w.put_len(2);
}
void t_single(BitWriter& w) {
    w.put(5, 0);
    w.put(5, 0);
}
// c code: symbols 0 and 1, one bit each (needs t_four).
void c_two(BitWriter& w) {
    w.put(9, 2);
    w.put(2, 3);
    w.put(2, 3);
}
void p_single(BitWriter& w) {
    w.put(4, 0);
    w.put(4, 0);
}

using Build = std::function<void(BitWriter&)>;

std::string stream(const Build& b) {
    BitWriter w;
    w.put(16, 4);  // block size
    b(w);
    for (int k = 0; k < 8; k++) w.put(8, 0);  // symbols of the valid cases
    return w.bytes();
}

// Lists that break the format's bounds or that no complete code has.
TEST(HostileStream, BrokenBlockHeadersStopWithBadTable) {
    const struct {
        const char* what;
        Build build;
    } cases[] = {
        {"t count 20, above the 19 t symbols", [](BitWriter& w) { w.put(5, 20); }},
        {"t count 31", [](BitWriter& w) { w.put(5, 31); }},
        {"t single symbol 19, outside the t alphabet",
         [](BitWriter& w) {
             w.put(5, 0);
             w.put(5, 19);
         }},
        {"t single symbol 31",
         [](BitWriter& w) {
             w.put(5, 0);
             w.put(5, 31);
         }},
        {"t length 17",
         [](BitWriter& w) {
             w.put(5, 3);
             w.put_len(17);
             w.put_len(1);
             w.put_len(1);
             w.put(2, 0);
         }},
        {"t length 20: sixteen one bits, no closing zero",
         [](BitWriter& w) {
             w.put(5, 3);
             w.put(16, 0xFFFF);
             w.put_len(1);
             w.put_len(1);
             w.put(2, 0);
         }},
        {"t lengths over-full by a multiple of 65536: four of 1",
         [](BitWriter& w) {
             w.put(5, 4);
             w.put_len(1);
             w.put_len(1);
             w.put_len(1);
             w.put(2, 0);
             w.put_len(1);
         }},
        {"t code with a hole: 1, 2",
         [](BitWriter& w) {
             w.put(5, 2);
             w.put_len(1);
             w.put_len(2);
         }},
        {"c count 511, above the 510 c symbols",
         [](BitWriter& w) {
             t_four(w);
             w.put(9, 511);
         }},
        {"c single symbol 510",
         [](BitWriter& w) {
             t_single(w);
             w.put(9, 0);
             w.put(9, 510);
         }},
        {"c single symbol 511",
         [](BitWriter& w) {
             t_single(w);
             w.put(9, 0);
             w.put(9, 511);
         }},
        {"c zero run of 531 from symbol 1 passes symbol 509",
         [](BitWriter& w) {
             t_four(w);
             w.put(9, 510);
             w.put(2, 3);
             w.put(2, 2);
             w.put(9, 511);
         }},
        {"c short run past symbol 509",
         [](BitWriter& w) {
             t_four(w);
             w.put(9, 510);
             for (int k = 0; k < 27; k++) {
                 w.put(2, 2);
                 w.put(9, 0);
             }  // 27 runs of 20: 540 > 510
         }},
        {"c lengths over-full: four of 1",
         [](BitWriter& w) {
             t_four(w);
             w.put(9, 4);
             for (int k = 0; k < 4; k++) w.put(2, 3);
         }},
        {"c lengths: one length 1 alone",
         [](BitWriter& w) {
             t_four(w);
             w.put(9, 1);
             w.put(2, 3);
         }},
        {"p count 15, above the 14 p symbols",
         [](BitWriter& w) {
             t_four(w);
             c_two(w);
             w.put(4, 15);
         }},
        {"p single symbol 14",
         [](BitWriter& w) {
             t_four(w);
             c_two(w);
             w.put(4, 0);
             w.put(4, 14);
         }},
        {"p single symbol 15",
         [](BitWriter& w) {
             t_four(w);
             c_two(w);
             w.put(4, 0);
             w.put(4, 15);
         }},
        {"p length 18",
         [](BitWriter& w) {
             t_four(w);
             c_two(w);
             w.put(4, 2);
             w.put_len(18);
             w.put_len(1);
         }},
        {"p lengths over-full: four of 1",
         [](BitWriter& w) {
             t_four(w);
             c_two(w);
             w.put(4, 4);
             for (int k = 0; k < 4; k++) w.put_len(1);
         }},
    };
    for (const auto& c : cases) {
        std::string data = stream(c.build);
        EXPECT_EQ(kutest::fatal_message([&] { kutest::decode_member(data, 4); }), "Bad table") << c.what;
    }
}

// The edges of the same bounds are accepted: the stream decodes. So are lists
// without a single length: the table they would build keeps what it held.
TEST(HostileStream, BoundsThemselvesAreAccepted) {
    const struct {
        const char* what;
        Build build;
        std::string want;
    } cases[] = {
        {"c zero run that ends exactly at symbol 509",
         [](BitWriter& w) {
             t_four(w);
             w.put(9, 510);
             w.put(2, 3);
             w.put(2, 3);
             w.put(2, 2);
             w.put(9, 488);
             p_single(w);
         },
         std::string(4, '\0')},
        {"c zero run that passes the count but not symbol 509",
         [](BitWriter& w) {
             t_four(w);
             w.put(9, 3);
             w.put(2, 3);
             w.put(2, 3);
             w.put(2, 1);
             w.put(4, 15);
             p_single(w);
         },
         std::string(4, '\0')},
        {"t lengths all 0: the c list after them reads as the single symbol 0",
         [](BitWriter& w) {
             w.put(5, 3);
             w.put_len(0);
             w.put_len(0);
             w.put_len(0);
             w.put(2, 3);
         },
         std::string(4, '\0')},
        {"c lengths all 0 from a single-symbol t code of zeros: the zeroed c table",
         [](BitWriter& w) {
             t_single(w);
             w.put(9, 10);
             p_single(w);
         },
         std::string(4, '\0')},
        {"p lengths all 0, and no match to use them",
         [](BitWriter& w) {
             t_four(w);
             c_two(w);
             w.put(4, 3);
             for (int k = 0; k < 3; k++) w.put_len(0);
         },
         std::string(4, '\0')},
        {"t count 19, single symbols 18, 509 and 13",
         [](BitWriter& w) {
             // A complete code of 19 lengths: 1 to 13, 15, 15 and four of 16.
             const int len[19] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 15, 16, 16, 16, 16};
             w.put(5, 19);
             for (int k = 0; k < 19; k++) {
                 w.put_len(len[k]);
                 if (k == 2) w.put(2, 0);
             }
             w.put(9, 0);
             w.put(9, 509);
             w.put(4, 0);
             w.put(4, 13);
         },
         ""},
    };
    for (const auto& c : cases) {
        std::string data = stream(c.build);
        std::string got = kutest::decode_member(data, 4);
        EXPECT_EQ(got.size(), 4u) << c.what;
        if (!c.want.empty()) {
            EXPECT_EQ(got, c.want) << c.what;
        }
    }
}

// Short data: bits past compsize read as 0, and bytes missing from the file as
// 255; neither reads a byte beyond the member.
TEST(HostileStream, DataShorterThanTheStreamNeeds) {
    const std::string one_literal("\x00\x01\x00\x00\x04\x10\x00", 7);
    long at = 0;
    // The member ends after one symbol: the next header is all zeros, a block
    // of 65536 zero-bit literals 0.
    EXPECT_EQ(kutest::decode_member(one_literal + "XYZ", 5, BUFFER_SIZE, &at, 7), std::string("A\0\0\0\0", 5));
    EXPECT_EQ(at, 7);
    // Cut after four bytes: the c code's symbol reads as zeros from its 7th bit.
    EXPECT_EQ(kutest::decode_member(one_literal.substr(0, 4) + "XYZ", 3, BUFFER_SIZE, &at, 4), std::string(3, '\0'));
    EXPECT_EQ(at, 4);
    // The archive ends inside the member: ones from there, so the second
    // block's t count is 31.
    EXPECT_EQ(kutest::fatal_message([&] { kutest::decode_member(one_literal, 3, BUFFER_SIZE, nullptr, 100); }),
              "Bad table");
}

// A distance reaching before the member's first byte copies what the ring
// held, inside its 8192 bytes.
TEST(HostileStream, DistanceBeforeTheFirstByteStaysInTheRing) {
    uint8_t history[WINDOW_SIZE];
    memset(history, 0xEE, sizeof history);
    for (int distance : {1, 2, 100, 8192}) {
        std::vector<kutest::BlockPlan> blocks = {
            kutest::BlockPlan{{kutest::match(256, distance), kutest::lit('q')}, {}, {}, {}}};
        std::string got =
            kutest::decode_member(kutest::make_stream(blocks), 257, BUFFER_SIZE, nullptr, UINT32_MAX, history);
        EXPECT_EQ(got, std::string(256, '\xEE') + "q") << distance;
    }
}

}  // namespace

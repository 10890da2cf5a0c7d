/*
 * Unit tests for the vrpc message layer: protobuf request and response headers, the event-id
 * generator and its eight-byte frame form, and the helpers that send and read typed ZeroMQ frames.
 * Frames travel through pairs of inproc sockets built by SocketPair and are read back either raw
 * with receive_string or through vrpc::message_iterator. The object-frame tests count live Tracked
 * copies to check that each frame's heap copy is freed exactly once, including when a send fails.
 * The iterator tests check that an iterator destroyed early drains the rest of its message and
 * that a receive interrupted by a signal is retried.
 */
#include "vrpc/message.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "vrpc/proto/vrpc.pb.h"

namespace {

// Builds a byte string from integer values, each narrowed to char, so byte values above 0x7F can
// appear in expected wire data.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// A connected pair of inproc sockets; each test gets unique endpoint names.
struct SocketPair {
  zmq::context_t context{1};
  zmq::socket_t sender{context, zmq::socket_type::pair};
  zmq::socket_t receiver{context, zmq::socket_type::pair};

  SocketPair() {
    // The shared static counter gives every pair its own endpoint, so sockets from different tests
    // never bind the same inproc name.
    static std::atomic<int> counter{0};
    const std::string endpoint = "inproc://message-test-" + std::to_string(counter++);
    receiver.bind(endpoint);
    sender.connect(endpoint);
  }
};

// If the receive fails, the EXPECT marks the test failed and the function still returns the
// contents of the empty frame; more is written only when the caller passes a pointer.
std::string receive_string(zmq::socket_t& socket, bool* more = nullptr) {
  zmq::message_t frame;
  EXPECT_TRUE(socket.recv(frame, zmq::recv_flags::none));
  if (more) *more = frame.more();
  return frame.to_string();
}

//==============================================================================
TEST(RequestHeader, EncodesOnlyServiceAndMethod) {
  vrpc::rpc_request_header header;
  header.set_service("ClientService");
  header.set_method("IdentifyServer");
  // Length check: two 2-byte field prefixes plus the 13 characters of "ClientService" and the 14
  // of "IdentifyServer" give 2 + 13 + 2 + 14 = 31 bytes.
  const std::string expected = bytes({0x1A, 0x0D}) + "ClientService" + bytes({0x22, 0x0E}) + "IdentifyServer";
  EXPECT_EQ(expected.size(), 31u);
  EXPECT_EQ(header.SerializeAsString(), expected);
}

TEST(ResponseHeader, DecodesStatusAndApplicationErrorAlone) {
  // status 5, application_error -3 as a ten-byte varint, no error text.
  const std::string wire = bytes({0x08, 0x05, 0x10, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  vrpc::rpc_response_header header;
  ASSERT_TRUE(header.ParseFromString(wire));
  EXPECT_EQ(header.status(), vrpc::rpc_response_header::DEADLINE_EXCEEDED);
  EXPECT_EQ(header.application_error(), vrpc::rpc_response_header::NO_SUCH_METHOD);
  EXPECT_TRUE(header.error().empty());
  // Serializing the parsed header must give back the same bytes, so the ten-byte form of the
  // negative value survives the round trip.
  EXPECT_EQ(header.SerializeAsString(), wire);

  // An empty header is a success.
  ASSERT_TRUE(header.ParseFromString(""));
  EXPECT_EQ(header.status(), vrpc::rpc_response_header::OK);
}

TEST(ResponseHeader, ErrorTextThatIsNotUtf8FailsTheParse) {
  const std::string wire = bytes({0x08, 0x04, 0x1A, 0x02, 0xC3, 0x28});
  vrpc::rpc_response_header header;
  // The parse must report failure rather than accept the header with the malformed error text.
  EXPECT_FALSE(header.ParseFromString(wire));
}

//==============================================================================
TEST(EventId, AdvancesByDoublingModuloThePrime) {
  struct Case {
    std::uint64_t state;
    std::uint64_t next;
  };
  const Case cases[] = {
      {vrpc::kEventIdPrime - 1, vrpc::kEventIdPrime - 2},
      {std::uint64_t{1} << 62, 165},
      {1, 2},
      // Only the seed's doubling can wrap past 2^64.
      {~std::uint64_t{0}, ((~std::uint64_t{0}) * 2) % vrpc::kEventIdPrime},
  };
  // next_event_id both returns the next value and updates its argument in place, and each result
  // must lie below the prime. Example: for p - 1, doubling gives 2p - 2, which reduces to p - 2.
  for (const Case& c : cases) {
    std::uint64_t state = c.state;
    EXPECT_EQ(vrpc::next_event_id(state), c.next) << c.state;
    EXPECT_EQ(state, c.next);
    EXPECT_LT(state, vrpc::kEventIdPrime);
  }
}

TEST(EventId, SeedPutsLowAddressBitsHighAndAddsThePid) {
  // The address's low 32 bits, 0x9ABCDEF0, are expected in the high half of the seed, and the
  // process id is added to the low half.
  const auto* address = reinterpret_cast<const void*>(std::uintptr_t{0x1234'5678'9ABC'DEF0});
  const std::uint64_t expected = (std::uint64_t{0x9ABCDEF0} << 32) + static_cast<std::uint64_t>(getpid());
  EXPECT_EQ(vrpc::event_id_seed(address), expected);
}

TEST(EventId, TravelsLittleEndianAndShortFramesAreRejected) {
  const zmq::message_t frame = vrpc::event_id_to_frame(0x0102030405060708ULL);
  EXPECT_EQ(vrpc::message_to_string(frame), bytes({8, 7, 6, 5, 4, 3, 2, 1}));

  std::uint64_t id = 0;
  ASSERT_TRUE(vrpc::event_id_from_frame(frame, id));
  EXPECT_EQ(id, 0x0102030405060708ULL);

  // Only a frame of exactly eight bytes is accepted, so sizes just below and just above eight are
  // rejected by both readers.
  for (std::size_t size : {0u, 1u, 7u, 9u}) {
    zmq::message_t wrong(size);
    EXPECT_FALSE(vrpc::event_id_from_frame(wrong, id)) << size;
    EXPECT_FALSE(vrpc::read_uint64(wrong, id)) << size;
  }
}

//==============================================================================
TEST(FrameSenders, WriteEveryKindOfFrame) {
  SocketPair pair;
  int value = 42;
  // Every send but the last passes ZMQ_SNDMORE, so all five frames arrive as a single message for
  // one iterator to walk.
  vrpc::send_empty_message(&pair.sender, ZMQ_SNDMORE);
  vrpc::send_char(&pair.sender, 33, ZMQ_SNDMORE);
  vrpc::send_uint64(&pair.sender, 0x1122334455667788ULL, ZMQ_SNDMORE);
  vrpc::send_string(&pair.sender, "hello", ZMQ_SNDMORE);
  vrpc::send_pointer(&pair.sender, &value, 0);

  vrpc::message_iterator it(pair.receiver);
  EXPECT_EQ(it.next().size(), 0u);
  EXPECT_EQ(vrpc::message_to_string(it.next()), std::string(1, 33));
  std::uint64_t number = 0;
  EXPECT_TRUE(vrpc::read_uint64(it.next(), number));
  EXPECT_EQ(number, 0x1122334455667788ULL);
  EXPECT_EQ(vrpc::message_to_string(it.next()), "hello");
  EXPECT_TRUE(it.has_more());
  // The pointer frame carries only the address, which is meaningful only inside this process.
  EXPECT_EQ(vrpc::read_pointer<int>(it.next()), &value);
  EXPECT_FALSE(it.has_more());
}

TEST(FrameSenders, WriteVectorSetsMoreOnAllButTheLast) {
  SocketPair pair;
  vrpc::message_vector frames;
  frames.push_back(vrpc::string_to_message("first"));
  frames.push_back(vrpc::string_to_message("second"));
  // The flags passed here are 0, yet the first frame still arrives with more set, because the
  // helper adds the flag to every frame except the last.
  vrpc::write_vector_to_socket(&pair.sender, frames, 0);

  bool more = false;
  EXPECT_EQ(receive_string(pair.receiver, &more), "first");
  EXPECT_TRUE(more);
  EXPECT_EQ(receive_string(pair.receiver, &more), "second");
  EXPECT_FALSE(more);
}

TEST(FrameSenders, WouldBlockReportsFalse) {
  zmq::context_t context(1);
  zmq::socket_t lonely(context, zmq::socket_type::dealer);  // no peer: a send would block
  // With ZMQ_DONTWAIT the send fails at once instead of waiting for a peer, and the helper reports
  // that failure as false.
  EXPECT_FALSE(vrpc::send_string(&lonely, "nobody", ZMQ_DONTWAIT));
}

//==============================================================================
// Counts live copies so a test can see exactly when ZeroMQ releases one.
struct Tracked {
  static std::atomic<int> live;
  std::string payload;
  explicit Tracked(std::string p) : payload(std::move(p)) { ++live; }
  Tracked(const Tracked& other) : payload(other.payload) { ++live; }
  ~Tracked() { --live; }
};
std::atomic<int> Tracked::live{0};

TEST(ObjectFrames, CrossInprocIntactAndAreReleasedOnce) {
  SocketPair pair;
  {
    Tracked original("a payload longer than the small-string buffer of std::string");
    ASSERT_EQ(Tracked::live, 1);
    vrpc::send_object(&pair.sender, original, 0);
    EXPECT_EQ(Tracked::live, 2);  // the frame's heap copy is in flight

    {
      zmq::message_t frame;
      ASSERT_TRUE(pair.receiver.recv(frame, zmq::recv_flags::none));
      // read_object makes a second copy of the frame's object and returns it in an owning pointer,
      // which is why three copies are live at this point.
      auto copy = vrpc::read_object<Tracked>(frame);
      ASSERT_TRUE(copy);
      EXPECT_EQ(copy->payload, original.payload);
      EXPECT_EQ(Tracked::live, 3);
    }
    EXPECT_EQ(Tracked::live, 1);  // frame released: its copy is gone, exactly once
  }
  EXPECT_EQ(Tracked::live, 0);

  // A send that would block releases the copy with the frame.
  zmq::socket_t lonely(pair.context, zmq::socket_type::dealer);
  // The temporary and the frame's copy are both destroyed once the failed send returns, so no copy
  // is left behind.
  EXPECT_FALSE(vrpc::send_object(&lonely, Tracked("dropped"), ZMQ_DONTWAIT));
  EXPECT_EQ(Tracked::live, 0);

  zmq::message_t wrong_size(3);
  // A frame whose size does not match the object frame layout yields a null pointer instead of a
  // cast.
  EXPECT_EQ(vrpc::read_object<Tracked>(wrong_size), nullptr);
}

//==============================================================================
TEST(MessageIterator, DestroyedEarlyDrainsTheRestOfTheMessage) {
  SocketPair pair;
  // The first three frames carry ZMQ_SNDMORE, so "a1" to "a4" form one message, and "b1" follows
  // as a separate second message.
  for (const char* text : {"a1", "a2", "a3"}) vrpc::send_string(&pair.sender, text, ZMQ_SNDMORE);
  vrpc::send_string(&pair.sender, "a4", 0);
  vrpc::send_string(&pair.sender, "b1", 0);
  {
    // This iterator reads only "a1". Its destructor must discard "a2" to "a4", otherwise the next
    // iterator would begin in the middle of the first message.
    vrpc::message_iterator it(pair.receiver);
    EXPECT_EQ(vrpc::message_to_string(it.next()), "a1");
    EXPECT_TRUE(it.has_more());
  }
  vrpc::message_iterator it(pair.receiver);
  EXPECT_EQ(vrpc::message_to_string(it.next()), "b1");
  EXPECT_FALSE(it.has_more());
}

TEST(MessageIterator, ForwardsTheRemainingFramesWithTheirMoreFlags) {
  SocketPair in;
  SocketPair out;
  vrpc::send_string(&in.sender, "header", ZMQ_SNDMORE);
  vrpc::send_string(&in.sender, "x", ZMQ_SNDMORE);
  vrpc::send_string(&in.sender, "y", 0);
  {
    vrpc::message_iterator it(in.receiver);
    // The header frame is consumed first, so forward_messages sends only the frames still unread.
    it.next();
    vrpc::forward_messages(it, out.sender);
  }
  bool more = false;
  EXPECT_EQ(receive_string(out.receiver, &more), "x");
  EXPECT_TRUE(more);
  EXPECT_EQ(receive_string(out.receiver, &more), "y");
  EXPECT_FALSE(more);
}

// The empty handler keeps SIGUSR1 from ending the process, so each signal only interrupts the
// blocked receive.
void ignore_signal(int) {}

TEST(MessageIterator, InterruptedReceiveIsRepeatedNotReportedStale) {
  struct sigaction action {};
  action.sa_handler = ignore_signal;  // no SA_RESTART: the blocking receive sees EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction previous {};
  // The previous disposition is saved here and restored at the end of the test.
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  SocketPair pair;
  vrpc::send_string(&pair.sender, "old", 0);
  std::atomic<bool> started{false};
  std::string second;
  std::thread reader([&] {
    vrpc::message_iterator first(pair.receiver);
    first.next();  // "old" now sits in this iterator's buffer
    started = true;
    second = vrpc::message_to_string(first.next());  // blocks: the message had one frame, so
                                                       // this waits for the next message
  });
  while (!started) std::this_thread::yield();
  // Twenty signals about 5 ms apart keep interrupting the reader while it is blocked in its
  // receive.
  for (int i = 0; i < 20; ++i) {
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // "new" is sent only after all the interruptions. The reader must come back with it, which shows
  // that an interrupted receive is repeated and does not return the stale "old" frame still held
  // in the buffer.
  vrpc::send_string(&pair.sender, "new", 0);
  reader.join();
  EXPECT_EQ(second, "new");
  sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace

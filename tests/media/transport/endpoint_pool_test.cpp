#include "media/transport/endpointpool.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "media/transport/rtpprotocol.h"
#include "tests/media/media_test_util.h"

namespace {

using media::EndPointPool;
using media::kEndpointKindUdp;
using media_test::Ipv4;

// True when a socket without SO_REUSEADDR can bind the port, i.e. nobody
// holds it any more.
bool PortIsFree(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = Ipv4("0.0.0.0", port);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

TEST(EndPointPool, SharesOneEndpointPerPortAndClosesItWithTheLastRelease) {
  EndPointPool pool;
  const uint16_t port = media_test::FreeUdpPort();
  media::UdpEndPoint* a = pool.Acquire(port, kEndpointKindUdp, &media::SessionPacketPool, 512);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->State(), media::kEndpointStarted);
  EXPECT_EQ(a->BoundPort(), port);
  EXPECT_EQ(pool.Acquire(port, kEndpointKindUdp, &media::SessionPacketPool, 512), a);
  EXPECT_EQ(pool.References(a), 2);

  pool.Release(a);
  EXPECT_EQ(pool.References(a), 1);
  EXPECT_FALSE(PortIsFree(port));
  pool.Release(a);
  EXPECT_EQ(pool.Size(), 0u);
  EXPECT_TRUE(PortIsFree(port));

  media::UdpEndPoint* again = pool.Acquire(port, kEndpointKindUdp, &media::SessionPacketPool, 512);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->State(), media::kEndpointStarted);
  EXPECT_EQ(again->BoundPort(), port);
  pool.Release(again);
}

// With the descriptor table full but one, the socket is made and the
// receive thread's wake descriptor is not: the endpoint must not start (its
// receive thread could never be stopped) and the pool hands out nothing.
TEST(EndPointPool, AnEndpointWhoseWakeDescriptorFailsIsNotHandedOut) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes need descriptors of their own (UBSan probes
  // memory through a pipe): a full table breaks them, not the endpoint.
  GTEST_SKIP() << "needs a full descriptor table, which the sanitizers cannot run with";
#endif
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe) + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = dup(0)) >= 0;) filler.push_back(fd);
  ASSERT_FALSE(filler.empty());
  close(filler.back());
  filler.pop_back();

  EndPointPool pool;
  media::UdpEndPoint* endpoint = pool.Acquire(0, kEndpointKindUdp, &media::SessionPacketPool, 512);
  media::UdpEndPoint direct(0, &media::SessionPacketPool, 512);  // no descriptor left at all
  const int direct_start = direct.Start();

  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_EQ(endpoint, nullptr);
  EXPECT_EQ(pool.Size(), 0u);
  EXPECT_EQ(direct_start, media::kErrEndpointThread);
}

TEST(EndPointPool, OnlyUdpEndpointsAreMade) {
  EndPointPool pool;
  EXPECT_EQ(pool.Acquire(media_test::FreeUdpPort(), 2, &media::SessionPacketPool, 512), nullptr);
  EXPECT_EQ(pool.Size(), 0u);
}

// Every session asks for local port 0: they all share one endpoint.
TEST(EndPointPool, PortZeroIsOneSharedEndpoint) {
  EndPointPool pool;
  media::UdpEndPoint* a = pool.Acquire(0, kEndpointKindUdp, &media::SessionPacketPool, 512);
  media::UdpEndPoint* b = pool.Acquire(0, kEndpointKindUdp, &media::SessionPacketPool, 512);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a->State(), media::kEndpointStarted);
  pool.Release(a);
  pool.Release(b);
  EXPECT_EQ(pool.Size(), 0u);
}

TEST(EndPointPool, InstallRtpOnlyFillsAnEmptyChannelOne) {
  EndPointPool pool;
  media::UdpEndPoint* e = pool.Acquire(0, kEndpointKindUdp, &media::SessionPacketPool, 512);
  pool.InstallRtp(e, 0);
  EXPECT_EQ(e->Protocol(1), nullptr);
  pool.InstallRtp(e, 1);
  EXPECT_EQ(e->Protocol(1), &media::GlobalRtpProtocol);
  media_test::CountingPool counting;
  media_test::CountingRtpProtocol other(&counting);
  e->SetProtocol(&other);
  pool.InstallRtp(e, 1);
  EXPECT_EQ(e->Protocol(1), &other);
  pool.InstallRtp(nullptr, 1);
  pool.Release(e);
}

TEST(EndPointPool, QueueOperationsReachOnlyPooledEndpoints) {
  EndPointPool pool;
  media::UdpEndPoint* pooled = pool.Acquire(0, kEndpointKindUdp, &media::SessionPacketPool, 512);
  media::UdpEndPoint stranger(0, &media::SessionPacketPool, 512);
  media::IOQueue queue(1, Ipv4("127.0.0.1", 9));
  pool.AddSendQueue(&stranger, &queue);
  EXPECT_EQ(queue.ObserverCount(), 0u);
  pool.AddSendQueue(pooled, &queue);
  EXPECT_EQ(queue.ObserverCount(), 1u);
  pool.RemoveSendQueue(pooled, &queue);
  EXPECT_EQ(queue.ObserverCount(), 0u);
  pool.AddSendQueue(pooled, nullptr);
  pool.AddRecvQueue(nullptr, &queue);
  pool.Release(pooled);
}

TEST(EndPointPool, ProcessWideInstanceIsOne) { EXPECT_EQ(&EndPointPool::Instance(), &EndPointPool::Instance()); }

}  // namespace

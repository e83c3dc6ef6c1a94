"""The start permit of orv::plate_client through api_driver: every attempt,
retries included, waits for it. It measures the spacing of attempts at the
stand-in, which a test beside it would squeeze, so it runs alone."""

import os

from stand_in import Reply, StandIn, photo
from test_api import ApiTestCase


class StartPermit(ApiTestCase):
    def test_EveryAttemptWaitsForThePermitRetriesIncluded(self):
        again = os.path.join(self.scratch, "again.jpg")
        with open(again, "wb") as out:
            out.write(photo("again"))
        with StandIn(Reply(), self.authority.for_loopback,
                     scripts={"again": [Reply(status=503), Reply()]}) as server:
            results, described = self.drive(server.host, "permitted", "12", "40", again, jobs=4)
        # The first attempt is refused with 503 and tried again: 13 attempts.
        self.assertEqual(results[0], {"ok": 12, "granted": 13, "refused at least": 1}, described)
        starts = sorted(arrival.started for arrival in server.arrivals)
        self.assertEqual(len(starts), 13, described)
        gaps = [later - earlier for earlier, later in zip(starts, starts[1:])]
        # The permit spaces starts 40 ms apart; the count of grants above says
        # that every attempt asked for one. Arrivals are timed at the stand-in,
        # where a connection's set-up (slow under the sanitizers) delays its
        # first request and so shortens the gap after it; two attempts let
        # through together would come with no gap at all.
        self.assertGreaterEqual(min(gaps), 0.010, gaps)
        self.assertGreaterEqual(starts[-1] - starts[0], 12 * 0.040 - 0.030, gaps)

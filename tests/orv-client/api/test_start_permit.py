"""The start permit of orv::plate_client through api_driver: every attempt,
retries included, waits for it: each attempt reaches the stand-in only after
its permit was granted."""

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
        granted = [at / 1e6 for at in results[1]["granted at us"]]
        self.assertEqual(len(granted), 13, described)
        # The count of grants above says that every attempt asked for one;
        # each must also have waited for it: however late a connection's
        # set-up (slow under the sanitizers and under load) brings a request
        # to the stand-in, by any moment no more attempts have arrived than
        # permits were granted. Both clocks are CLOCK_MONOTONIC.
        for index, (grant, start) in enumerate(zip(granted, starts)):
            self.assertGreaterEqual(start, grant, "attempt %d came before its permit; %s" % (index, described))

"""A client that trickles its request in does not hold up the others (its own file, so that its 20 s
run beside the other tests)."""

import socket
import threading
import time
import unittest

import driver
from test_rpc import GETBLOCKCOUNT, IO_TIMEOUT, Reply, authorization, exchange, read_to_end, request

TRICKLE_SECONDS = 20


class Trickle(driver.NodeTest):
    def test_a_slow_client_does_not_hold_up_another(self):
        a = self.node("a")
        data = request(GETBLOCKCOUNT, [authorization(a)])
        trickling = threading.Event()
        done = threading.Event()
        outcome = {}

        def trickle():
            try:
                with socket.create_connection(("127.0.0.1", a.rpcport), timeout=IO_TIMEOUT) as s:
                    for i in range(TRICKLE_SECONDS):
                        s.sendall(data[i:i + 1])
                        if i == 2:
                            trickling.set()
                        time.sleep(1)  # the trickle itself, not a wait for anything
                    s.sendall(data[TRICKLE_SECONDS:])
                    outcome["reply"] = Reply(read_to_end(s))
            except Exception as e:
                outcome["error"] = e
            finally:
                trickling.set()
                done.set()

        thread = threading.Thread(target=trickle, daemon=True)
        thread.start()
        try:
            # Once the first bytes are in, another client is answered while the first still trickles.
            self.assertTrue(trickling.wait(IO_TIMEOUT), "the trickle did not start")
            answered = exchange(a, request(GETBLOCKCOUNT, [authorization(a)]))
            still_trickling = not done.is_set()
            self.assertEqual((answered.status, answered.envelope()), (200, {"error": None, "result": 0}))
            self.assertTrue(still_trickling, "the trickle had ended before the other client was answered")
        finally:
            thread.join(TRICKLE_SECONDS + IO_TIMEOUT)
        self.assertNotIn("error", outcome)
        reply = outcome["reply"]
        self.assertEqual((reply.status, reply.envelope()), (200, {"error": None, "result": 0}))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""tidelarkd's page in headless Chromium, driven by Selenium.

Starts the real tidelarkd on a private socket and a loopback port of its own
choosing, opens GET /, and checks that the page shows the retained values,
that a published event reaches the live tail and the last-value table, that
the filter box narrows the tail, that hovering pauses it, that the page says
so when the daemon goes, and that it fetched nothing but from the daemon. A
screenshot is kept in the artifacts folder.

Exits 77 (skipped) when Chromium, its driver or Selenium is missing.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

SKIP = 77
PATIENCE = 30  # seconds: only a hang fails; the latency is printed, not judged

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    print("skipped: python3-selenium is not installed")
    sys.exit(SKIP)


def find(*names):
    for name in names:
        path = shutil.which(name) or (name if os.path.exists(name) else None)
        if path:
            return path
    return None


class Daemon:
    def __init__(self, binary, workdir):
        self.sock = os.path.join(workdir, "tidelark.sock")
        self.proc = subprocess.Popen(
            [binary, "-sock", self.sock, "-http", "127.0.0.1:0", "-retain", "kept.>"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.proc.stdout.readline()
        line = self.proc.stdout.readline()
        match = re.match(r"HTTP on (http://127\.0\.0\.1:(\d+)/)", line)
        if not match:
            self.stop()
            raise RuntimeError("no HTTP banner: %r" % line)
        self.url = match.group(1)
        self.origin = self.url.rstrip("/")

    def publish(self, body):
        request = urllib.request.Request(self.url + "publish", data=body.encode(), method="POST")
        with urllib.request.urlopen(request, timeout=PATIENCE) as reply:
            assert reply.status == 204, reply.status

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=PATIENCE)


def browser(workdir):
    options = webdriver.ChromeOptions()
    options.binary_location = find("chromium", "/usr/bin/chromium")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1280,800", "--user-data-dir=" + os.path.join(workdir, "profile")):
        options.add_argument(flag)
    # Chromium's sandbox cannot start as root; anyone else keeps it.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    service = Service(executable_path=find("chromedriver", "/usr/bin/chromedriver"))
    return webdriver.Chrome(service=service, options=options)


def wait_for(driver, what, condition):
    try:
        return WebDriverWait(driver, PATIENCE, poll_frequency=0.02).until(lambda d: condition())
    except Exception:
        raise AssertionError("waited %d s for %s" % (PATIENCE, what))


def tail_lines(driver):
    return [li.text for li in driver.find_elements(By.CSS_SELECTOR, "#tail li")]


def table(driver):
    rows = {}
    for tr in driver.find_elements(By.CSS_SELECTOR, "#last tr"):
        cells = [td.text for td in tr.find_elements(By.TAG_NAME, "td")]
        rows[cells[0]] = cells[1]
    return rows


def state(driver):
    return driver.find_element(By.ID, "state").text


def requested_urls(driver, origin):
    """What the daemon's page asked for (the browser's own start page aside)."""
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.requestWillBeSent":
            params = message["params"]
            if params.get("documentURL", "").startswith(origin + "/"):
                urls.append(params["request"]["url"])
    return urls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tidelarkd", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--screenshot", help="also keep the screenshot here")
    args = parser.parse_args()
    if not find("chromium", "/usr/bin/chromium") or not find("chromedriver", "/usr/bin/chromedriver"):
        print("skipped: chromium or chromium-driver is not installed")
        return SKIP
    os.makedirs(args.artifacts, exist_ok=True)

    with tempfile.TemporaryDirectory(prefix="tidelark-browser-") as workdir:
        daemon = Daemon(args.tidelarkd, workdir)
        driver = None
        try:
            daemon.publish("kept.agent.state idle\nkept.agent.load 0.42\n")
            driver = browser(workdir)
            driver.get(daemon.url)
            wait_for(driver, "the stream to open", lambda: state(driver) == "live")
            wait_for(driver, "the retained values in the table",
                     lambda: table(driver) == {"kept.agent.load": "0.42", "kept.agent.state": "idle"})

            # A published event reaches the tail, newest first, and the table.
            daemon.publish("kept.agent.state thinking\nbuild.done ok in 42 s\n")
            published = time.monotonic()
            wait_for(driver, "the event in the live tail", lambda: any("build.done ok in 42 s" in l for l in tail_lines(driver)))
            print("published event shown in the live tail after %.0f ms (target: within 2 s)" % ((time.monotonic() - published) * 1000))
            assert "build.done ok in 42 s" in tail_lines(driver)[0], tail_lines(driver)
            wait_for(driver, "the table to update", lambda: table(driver).get("kept.agent.state") == "thinking")
            assert table(driver).get("build.done") == "ok in 42 s", table(driver)
            assert driver.find_element(By.ID, "count").text == "4", driver.find_element(By.ID, "count").text

            # Hovering over the tail holds new lines back until the mouse leaves.
            tail = driver.find_element(By.ID, "tail")
            ActionChains(driver).move_to_element(tail).perform()
            daemon.publish("hover.held 1\n")
            wait_for(driver, "the paused note", lambda: "1 waiting" in driver.find_element(By.ID, "tailNote").text)
            assert not any("hover.held" in l for l in tail_lines(driver)), tail_lines(driver)
            ActionChains(driver).move_to_element(driver.find_element(By.TAG_NAME, "h1")).perform()
            wait_for(driver, "the held line", lambda: any("hover.held" in l for l in tail_lines(driver)))

            # The filter box narrows the tail to what it selects.
            box = driver.find_element(By.ID, "filter")
            box.clear()
            box.send_keys("only.>", Keys.ENTER)
            wait_for(driver, "the filtered stream", lambda: state(driver) == "live" and tail_lines(driver) == [])
            # The new stream's subscription stands once a probe arrives.
            wait_for(driver, "the filtered stream's subscription",
                     lambda: daemon.publish("only.probe\n") or any("only.probe" in l for l in tail_lines(driver)))
            daemon.publish("other.topic no\nonly.wanted yes\n")
            wait_for(driver, "the selected event", lambda: any("only.wanted yes" in l for l in tail_lines(driver)))
            assert not any("other.topic" in l for l in tail_lines(driver)), tail_lines(driver)
            daemon.publish("kept.agent.state paused\nbuild.done ok in 40 s\nsession.abc.agent.xyz.state idle\n"
                           "only.build.state green\n")
            wait_for(driver, "the last event", lambda: any("only.build.state" in l for l in tail_lines(driver)))
            time.sleep(1.2)  # the ages and the rate tick each second
            shot = os.path.join(args.artifacts, "page.png")
            driver.save_screenshot(shot)
            if args.screenshot:
                shutil.copyfile(shot, args.screenshot)
            print("screenshot kept in", shot)

            # Nothing came from anywhere but the daemon.
            urls = requested_urls(driver, daemon.origin)
            assert daemon.url in urls and any("/events" in u for u in urls), urls
            strangers = [u for u in urls if not (u.startswith(daemon.origin + "/") or u.startswith("data:"))]
            assert not strangers, strangers

            # The daemon gone, the page says it reconnects.
            daemon.stop()
            wait_for(driver, "the reconnecting state", lambda: state(driver).startswith("reconnecting"))
        finally:
            if driver:
                driver.quit()
            daemon.stop()
    print("the page passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

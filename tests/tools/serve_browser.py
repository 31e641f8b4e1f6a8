#!/usr/bin/python3
"""The page of `dmtavlin serve` in a real headless Chromium, driven by Selenium.

Usage: serve_browser.py DMTAVLIN [--db LOCATION] [--screenshot FILE] [--runner PROGRAM]

Makes a company file (or uses LOCATION, which must hold no company tables
yet), seeds it with the tool, starts `dmtavlin serve`, and works the page as a
person would: finds a stored preference by searching, edits a value and a
list, saves over a change the command line made meanwhile (and sees it),
purges a user, and looks at a hostile value. Every change is checked
through the command line (`dmtavlin get`, `get-list`). Exits non-zero on the
first failure. With --runner every dmtavlin command runs through PROGRAM
(wine, for the Windows build's dmtavlin.exe).
"""

import argparse
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import WebDriverWait

HOSTILE = "<img src=x onerror=alert(1)>"
LONG = "long value " * 120 + "end"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--db")
    parser.add_argument("--screenshot")
    parser.add_argument("--runner")
    args = parser.parse_args()
    command = [args.runner, args.tool] if args.runner else [args.tool]

    with tempfile.TemporaryDirectory() as folder:
        location = args.db or os.path.join(folder, "company.db")
        env = dict(os.environ, DMTAVLIN_DB=location, DMTAVLIN_USER="alice")
        env.pop("NO_COLOR", None)

        def tool(*words, ok=True, stdin=None):
            run = subprocess.run([*command, *words], env=env, capture_output=True, input=stdin)
            if ok and run.returncode != 0:
                sys.exit(f"dmtavlin {words}: exit {run.returncode}: "
                         f"{run.stderr.decode(errors='replace')}")
            return run

        tool("init")
        tool("set", "invoice.footer", "Thank you")
        tool("set", "invoice.address", "Main Street 1\nSpringfield")
        tool("set", "--for", "bob", "report.theme", "dark")
        tool("set", "--for", "carol", "report.theme", "light")
        tool("set", "report.theme", "plain")
        tool("set-list", "print.queues", "front-desk", "warehouse", "back office")
        tool("set", "web.hostile", HOSTILE)
        tool("set", "raw.bytes", "-", stdin=b"\xff\xfe raw\x01 \xc2\x85")
        tool("set", "letter.body", LONG)
        tool("--as", "bob", "sticky-set", "--bool", "aging", "summary", "3", "yes")

        # --open hands the desktop's launcher a private file that leads to the
        # URL; this stand-in records what it was given (under Wine the shell
        # reaches it through winebrowser).
        launcher = os.path.join(folder, "bin")
        os.mkdir(launcher)
        given = os.path.join(folder, "xdg-open.txt")
        with open(os.path.join(launcher, "xdg-open"), "w") as script:
            script.write(f'#!/bin/sh\nprintf "%s" "$1" > "{given}.tmp" && mv "{given}.tmp" "{given}"\n')
        os.chmod(os.path.join(launcher, "xdg-open"), 0o755)
        serve_env = dict(env, PATH=launcher + os.pathsep + env.get("PATH", "/usr/bin:/bin"))

        server = subprocess.Popen([*command, "serve", "--open"], env=serve_env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            url = server.stdout.readline().decode().strip()
            if not re.fullmatch(r"http://127\.0\.0\.1:\d+/\?token=[0-9a-f]{64}", url):
                sys.exit(f"unexpected first line {url!r}: {server.stderr.read1().decode()}")
            for _ in range(100):
                if os.path.exists(given):
                    break
                time.sleep(0.1)
            with open(given) as f:
                entry = f.read()
            check(entry.startswith("file:///"), f"--open gave the launcher {entry!r}")
            check(url.split("=")[1] not in entry, "the token is on the launcher's command line")
            run_browser(url, entry, tool, args.screenshot)
        finally:
            server.send_signal(signal.SIGINT)
            code = server.wait(timeout=30)
        if code != 0:
            sys.exit(f"dmtavlin serve ended with {code}: {server.stderr.read().decode()}")
    print("browser test: passed")


def run_browser(url, entry, tool, screenshot):
    options = Options()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--disable-gpu", "--disable-dev-shm-usage",
                 "--window-size=1400,900"):
        options.add_argument(flag)
    # The browser's sandbox cannot start as root; anyone else keeps it.
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    wait = WebDriverWait(driver, 20)
    try:
        base = url.split("?")[0]

        # Without the token the page shows nothing of the company file.
        driver.get(base)
        body = driver.find_element(By.TAG_NAME, "body").text
        check("403 Forbidden" in body, f"a page without the token shows {body!r}")
        check("Thank you" not in driver.page_source, "data shown without the token")
        check(not driver.find_elements(By.ID, "prefs"), "the page itself served without the token")

        # The file that --open gave the browser leads to the page, and the
        # token leaves the address bar.
        driver.get(entry)
        wait.until(lambda d: d.current_url == base)
        wait.until(lambda d: "preference(s)" in d.find_element(By.ID, "info").text)
        info = driver.find_element(By.ID, "info").text
        check("sqlite" in info or "postgresql" in info, f"info shows {info!r}")

        # Find a stored preference by searching.
        search = driver.find_element(By.ID, "search")
        search.send_keys("theme")
        rows = wait.until(lambda d: rows_named(d, "REPORT.THEME"))
        check(len(driver.find_elements(By.CSS_SELECTOR, "#prefs tbody tr")) == 1,
              "the search shows other names")
        check("company ×1, bob ×1, carol ×1" in rows[0].text, f"levels: {rows[0].text!r}")
        rows[0].click()
        level = wait.until(lambda d: level_box(d, "bob"))
        check(level.find_element(By.CLASS_NAME, "value").text == "dark", "bob's value")

        # Edit a single value.
        level.find_element(By.CSS_SELECTOR, ".single > summary").click()
        textarea = level.find_element(By.CLASS_NAME, "single-value")
        textarea.clear()
        textarea.send_keys("midnight blue")
        level.find_element(By.CLASS_NAME, "save-value").click()
        wait_message(wait, "stored REPORT.THEME for user bob")
        check(tool("get", "--for", "bob", "report.theme").stdout == b"midnight blue\n",
              "the edited value is not what dmtavlin get reads")

        # Edit a list: remove an element, add one.
        search.clear()
        search.send_keys("print")
        wait.until(lambda d: rows_named(d, "PRINT.QUEUES"))[0].click()
        level = wait.until(lambda d: level_box(d, "company", "PRINT.QUEUES"))
        level.find_element(By.CSS_SELECTOR, ".list > summary").click()
        level.find_elements(By.CLASS_NAME, "remove-item")[1].click()
        level.find_element(By.CLASS_NAME, "add-item").click()
        level.find_elements(By.CSS_SELECTOR, ".list-item input")[-1].send_keys("side door")
        level.find_element(By.CLASS_NAME, "save-list").click()
        wait_message(wait, "stored the list PRINT.QUEUES")
        check(tool("get-list", "print.queues").stdout == b"front-desk\nback office\nside door\n",
              "the edited list is not what dmtavlin get-list reads")

        # The command line changes the list while the page shows it: saving on
        # the page writes nothing, shows both, and "Keep mine" writes the page's.
        level = wait.until(lambda d: level_box(d, "company", "PRINT.QUEUES"))
        theirs = ["one", "two", "three", "four", "five"]
        tool("set-list", "print.queues", *theirs)
        level.find_element(By.CSS_SELECTOR, ".list > summary").click()
        level.find_element(By.CLASS_NAME, "add-item").click()
        level.find_elements(By.CSS_SELECTOR, ".list-item input")[-1].send_keys("page door")
        level.find_element(By.CLASS_NAME, "save-list").click()
        wait.until(ec.visibility_of_element_located((By.ID, "conflict")))
        stored = driver.find_element(By.ID, "conflict-stored").text.split("\n")
        mine = driver.find_element(By.ID, "conflict-mine").text.split("\n")
        check(stored == theirs, f"the conflict shows the stored rows as {stored!r}")
        check(mine == ["front-desk", "back office", "side door", "page door"],
              f"the conflict shows the edit as {mine!r}")
        check(tool("get-list", "print.queues").stdout == "".join(v + "\n" for v in theirs).encode(),
              "the refused save wrote")
        driver.find_element(By.ID, "conflict-keep").click()
        wait_message(wait, "stored the list PRINT.QUEUES")
        check(tool("get-list", "print.queues").stdout ==
              b"front-desk\nback office\nside door\npage door\n",
              "keep mine did not write the page's list")

        # Again, and this time the stored one is taken: nothing is written,
        # and the page shows what is stored.
        tool("set-list", "print.queues", "from the desk")
        level = wait.until(lambda d: level_box(d, "company", "PRINT.QUEUES"))
        level.find_element(By.CSS_SELECTOR, ".single > summary").click()
        level.find_element(By.CLASS_NAME, "single-value").send_keys("from the page")
        level.find_element(By.CLASS_NAME, "save-value").click()
        wait.until(ec.visibility_of_element_located((By.ID, "conflict")))
        driver.find_element(By.ID, "conflict-take").click()
        wait_message(wait, "kept the stored values of PRINT.QUEUES")
        check(tool("get-list", "print.queues").stdout == b"from the desk\n",
              "taking the stored value wrote the page's")
        level = wait.until(lambda d: level_box(d, "company", "PRINT.QUEUES"))
        check(level.find_element(By.CLASS_NAME, "value").text == "from the desk",
              "the page does not show the stored value")

        # Add a preference, then remove that level's values again.
        driver.find_element(By.ID, "open-name").send_keys("new.pref")
        driver.find_element(By.ID, "open-user").send_keys("Dave")
        driver.find_element(By.CSS_SELECTOR, "#open-form button[type=submit]").click()
        level = wait.until(lambda d: level_box(d, "dave", "NEW.PREF"))
        textarea = level.find_element(By.CLASS_NAME, "single-value")
        textarea.send_keys("first value")
        level.find_element(By.CLASS_NAME, "save-value").click()
        wait_message(wait, "stored NEW.PREF for user dave")
        check(tool("get", "--for", "dave", "new.pref").stdout == b"first value\n",
              "the added preference is not what dmtavlin get reads")
        level = wait.until(lambda d: level_box(d, "dave", "NEW.PREF"))
        level.find_element(By.CLASS_NAME, "unset").click()
        wait.until(ec.visibility_of_element_located((By.ID, "confirm")))
        driver.find_element(By.ID, "confirm-ok").click()
        wait.until(lambda d: not level_box(d, "dave", "NEW.PREF"))
        check(tool("get", "--for", "dave", "new.pref", ok=False).returncode == 1,
              "the removed level's value is still stored")

        # A value with a new line shows it; a long one is folded with its length.
        search.clear()
        search.send_keys("invoice.address")
        wait.until(lambda d: rows_named(d, "INVOICE.ADDRESS"))[0].click()
        level = wait.until(lambda d: level_box(d, "company", "INVOICE.ADDRESS"))
        check(level.find_element(By.CLASS_NAME, "value").text == "Main Street 1\nSpringfield",
              "a new line in a value")
        search.clear()
        search.send_keys("letter")
        wait.until(lambda d: rows_named(d, "LETTER.BODY"))[0].click()
        level = wait.until(lambda d: level_box(d, "company", "LETTER.BODY"))
        shown = level.find_element(By.CLASS_NAME, "value").text
        check(f"show all {len(LONG)} bytes" in shown and len(shown) < 300,
              f"a long value is not folded: {shown[:80]!r}...")

        # Bytes that are not UTF-8, and control bytes, show escaped.
        search.clear()
        search.send_keys("raw.bytes")
        wait.until(lambda d: rows_named(d, "RAW.BYTES"))[0].click()
        level = wait.until(lambda d: level_box(d, "company", "RAW.BYTES"))
        shown = level.find_element(By.CLASS_NAME, "value").text
        check(shown == "\\xff\\xfe raw\\x01 \\u0085", f"bytes that are not UTF-8 show as {shown!r}")

        # The hostile value is text: no element made of it, no script run.
        search.clear()
        search.send_keys("hostile")
        wait.until(lambda d: rows_named(d, "WEB.HOSTILE"))[0].click()
        level = wait.until(lambda d: level_box(d, "company", "WEB.HOSTILE"))
        check(level.find_element(By.CLASS_NAME, "value").text == HOSTILE, "the hostile value")
        check(driver.execute_script("return document.querySelectorAll('img').length") == 0,
              "the hostile value became an element")
        check_no_alert(driver)

        # The screenshot for the guide: a preference at several levels.
        search.clear()
        search.send_keys("re")
        wait.until(lambda d: rows_named(d, "REPORT.THEME"))[0].click()
        wait.until(lambda d: level_box(d, "carol"))
        if screenshot:
            driver.save_screenshot(screenshot)

        # Purge a user, after the confirmation.
        search.clear()
        row = wait.until(lambda d: d.find_element(By.CSS_SELECTOR, '#user-list tr[data-user="bob"]'))
        row.find_element(By.CLASS_NAME, "purge").click()
        dialog = wait.until(ec.visibility_of_element_located((By.ID, "confirm")))
        check("bob" in dialog.text, f"the confirmation says {dialog.text!r}")
        driver.find_element(By.ID, "confirm-ok").click()
        wait_message(wait, "purged bob")
        check(tool("get", "--for", "bob", "report.theme", ok=False).returncode == 1,
              "bob's value survived the purge")
        check(tool("get", "--for", "carol", "report.theme").stdout == b"light\n",
              "the purge reached another user")
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, '#user-list tr[data-user="bob"]'))

        check_no_alert(driver)
        # The page broke no rule of its own security policy.
        violations = [e for e in driver.get_log("browser") if "Content Security Policy" in e["message"]]
        check(not violations, f"policy violations: {violations}")
    finally:
        driver.quit()


def rows_named(driver, name):
    return driver.find_elements(By.CSS_SELECTOR, f'#prefs tbody tr[data-name="{name}"]')


def level_box(driver, level, name=None):
    if name is not None and driver.find_element(By.ID, "detail-name").text != name:
        return None
    boxes = driver.find_elements(By.CSS_SELECTOR, f'#levels .level[data-level="{level}"]')
    return boxes[0] if boxes else None


def wait_message(wait, text):
    wait.until(lambda d: any(text in m.text for m in d.find_elements(By.CLASS_NAME, "message")))
    errors = [m.text for m in wait._driver.find_elements(By.CSS_SELECTOR, ".message.error")]
    check(not errors, f"the page reported {errors}")


def check_no_alert(driver):
    try:
        alert = driver.switch_to.alert
    except NoAlertPresentException:
        return
    check(False, f"a script ran: alert {alert.text!r}")


def check(condition, message):
    if not condition:
        raise AssertionError(message)


if __name__ == "__main__":
    main()

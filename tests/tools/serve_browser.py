#!/usr/bin/python3
"""The page of `dmtavlin serve` in a real headless Chromium, driven by Selenium.

Usage: serve_browser.py DMTAVLIN [--db LOCATION] [--screenshot FILE] [--axe AXE.JS]
                        [--runner PROGRAM]

Makes a company file (or uses LOCATION, which must hold no company tables
yet), seeds it with the tool (a few thousand generated names among them, so
that the listing must draw only what is on screen), starts `dmtavlin serve`,
and works the page as a person would: finds a stored preference by searching
a name and a value and through the tree, edits a value and a list (once by
keyboard alone), follows the command line's changes by itself, saves over a
change the command line made meanwhile (and sees it), purges a user, and
looks at a hostile value. Every change is checked through the command line
(`dmtavlin get`, `get-list`). With --axe (axe-core's axe.min.js) it also runs
that accessibility check on the page and fails on a serious or critical
violation. Exits non-zero on the first failure. With --runner every dmtavlin
command runs through PROGRAM (wine, for the Windows build's dmtavlin.exe).
"""

import argparse
import os
import re
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, StaleElementReferenceException
from selenium.webdriver.chrome.options import Options
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import Select, WebDriverWait

HOSTILE = "<img src=x onerror=alert(1)>"
LONG = "long value " * 120 + "end"
RAW = b"\xff\xfe raw\x01 \xc2\x85"
# Names enough that the listing cannot draw a row for each.
BULK = 3000
NEEDLE = "needle in the haystack"
NEEDLE_AT = 2345


def bulk_name(i):
    return f"BULK.G{i // 100:02d}.ITEM{i:05d}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("tool")
    parser.add_argument("--db")
    parser.add_argument("--screenshot")
    parser.add_argument("--axe")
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
        tool("set", "raw.bytes", "-", stdin=RAW)
        tool("set", "letter.body", LONG)
        tool("--as", "bob", "sticky-set", "--bool", "aging", "summary", "3", "yes")
        bulk = os.path.join(folder, "bulk.csv")
        with open(bulk, "w") as f:
            f.write("preference_id,preference_name,preference_value\n")
            for i in range(BULK):
                f.write(f",{bulk_name(i)},{NEEDLE if i == NEEDLE_AT else f'bulk value {i}'}\n")
        # On standard input: under Wine a path that starts with "/" reads as an option.
        with open(bulk, "rb") as f:
            tool("import", "-", stdin=f.read())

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
            # The lock held from here is a POSIX one; a Windows build under
            # Wine locks the file its own way.
            lockable = not args.db and not args.tool.lower().endswith(".exe")
            run_browser(url, entry, tool, args.screenshot, args.axe, location if lockable else None)
        finally:
            server.send_signal(signal.SIGINT)
            code = server.wait(timeout=30)
        if code != 0:
            sys.exit(f"dmtavlin serve ended with {code}: {server.stderr.read().decode()}")
    print("browser test: passed")


def run_browser(url, entry, tool, screenshot, axe, location_is_file):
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
    # Rows are drawn anew as the listing moves: one read as it goes is read again.
    wait = WebDriverWait(driver, 20, ignored_exceptions=[StaleElementReferenceException])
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
        # The search runs on the server a moment after the last key.
        rows = wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#prefs .pref-row[data-name]")) == 1
                          and rows_named(d, "REPORT.THEME"))
        check("company ×1, bob ×1, carol ×1" in rows[0].text, f"levels: {rows[0].text!r}")
        rows[0].click()
        level = wait.until(lambda d: level_box(d, "bob"))
        check(level.find_element(By.CLASS_NAME, "value").text == "dark", "bob's value")

        # Edit a single value.
        open_editor(level, "single")
        textarea = level.find_element(By.CLASS_NAME, "single-value")
        textarea.clear()
        textarea.send_keys("midnight blue")
        level.find_element(By.CLASS_NAME, "save-value").click()
        wait_message(wait, "stored REPORT.THEME for user bob")
        check(tool("get", "--for", "bob", "report.theme").stdout == b"midnight blue\n",
              "the edited value is not what dmtavlin get reads")

        # Edit a list: remove an element, add one.
        open_by_search(wait, search, "print", "PRINT.QUEUES")
        level = wait.until(lambda d: level_box(d, "company", "PRINT.QUEUES"))
        open_editor(level, "list")
        level.find_elements(By.CLASS_NAME, "remove-item")[1].click()
        level.find_element(By.CLASS_NAME, "add-item").click()
        level.find_elements(By.CSS_SELECTOR, ".list-item input")[-1].send_keys("side door")
        level.find_element(By.CLASS_NAME, "save-list").click()
        wait_message(wait, "stored the list PRINT.QUEUES")
        check(tool("get-list", "print.queues").stdout == b"front-desk\nback office\nside door\n",
              "the edited list is not what dmtavlin get-list reads")

        # The command line changes the list while the page has an edit of
        # it open: the page follows the change by itself and keeps the edit;
        # saving writes nothing, shows both, and "Keep mine" writes the page's.
        level = wait.until(lambda d: level_box(d, "company", "PRINT.QUEUES"))
        open_editor(level, "list")
        level.find_element(By.CLASS_NAME, "add-item").click()
        level.find_elements(By.CSS_SELECTOR, ".list-item input")[-1].send_keys("page door")
        theirs = ["one", "two", "three", "four", "five"]
        tool("set-list", "print.queues", *theirs)
        wait.until(ec.visibility_of_element_located((By.ID, "detail-changed")))
        level = level_box(driver, "company", "PRINT.QUEUES")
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
        # A level that holds a list offers no single value, and says why.
        level = wait.until(lambda d: level_box(d, "company", "PRINT.QUEUES"))
        check(not level.find_elements(By.CSS_SELECTOR, ".single > summary"),
              "a list offers to be edited as a single value")
        check("edit it as a list" in level.find_element(By.CLASS_NAME, "single-unavailable").text,
              "a list does not say why it has no single value")

        # Again on a single value, and this time the stored one is taken:
        # nothing is written, and the page shows what is stored.
        open_by_search(wait, search, "invoice.footer", "INVOICE.FOOTER")
        level = wait.until(lambda d: level_box(d, "company", "INVOICE.FOOTER"))
        open_editor(level, "single")
        level.find_element(By.CLASS_NAME, "single-value").send_keys(" from the page")
        tool("set", "invoice.footer", "from the desk")
        wait.until(ec.visibility_of_element_located((By.ID, "detail-changed")))
        level_box(driver, "company", "INVOICE.FOOTER").find_element(By.CLASS_NAME, "save-value").click()
        wait.until(ec.visibility_of_element_located((By.ID, "conflict")))
        driver.find_element(By.ID, "conflict-take").click()
        wait_message(wait, "kept the stored values of INVOICE.FOOTER")
        check(tool("get", "invoice.footer").stdout == b"from the desk\n",
              "taking the stored value wrote the page's")
        level = wait.until(lambda d: level_box(d, "company", "INVOICE.FOOTER"))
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
        open_by_search(wait, search, "invoice.address", "INVOICE.ADDRESS")
        level = wait.until(lambda d: level_box(d, "company", "INVOICE.ADDRESS"))
        check(level.find_element(By.CLASS_NAME, "value").text == "Main Street 1\nSpringfield",
              "a new line in a value")
        open_by_search(wait, search, "letter", "LETTER.BODY")
        level = wait.until(lambda d: level_box(d, "company", "LETTER.BODY"))
        shown = level.find_element(By.CLASS_NAME, "value").text
        check(f"show all {len(LONG)} bytes" in shown and len(shown) < 300,
              f"a long value is not folded: {shown[:80]!r}...")

        # Bytes that are not UTF-8, and control bytes, show escaped.
        open_by_search(wait, search, "raw.bytes", "RAW.BYTES")
        level = wait.until(lambda d: level_box(d, "company", "RAW.BYTES"))
        shown = level.find_element(By.CLASS_NAME, "value").text
        check(shown == "\\xff\\xfe raw\\x01 \\u0085", f"bytes that are not UTF-8 show as {shown!r}")
        # ...and download as the exact bytes stored.
        downloads = tempfile.mkdtemp(prefix="downloads.")
        driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                               {"behavior": "allow", "downloadPath": downloads})
        level.find_element(By.CLASS_NAME, "download-bytes").click()
        saved = os.path.join(downloads, "RAW.BYTES.1.bin")
        wait.until(lambda d: os.path.exists(saved))
        with open(saved, "rb") as f:
            check(f.read() == RAW, "the downloaded bytes are not the stored value")

        # One click copies the name, one a value.
        driver.execute_cdp_cmd("Browser.grantPermissions", {
            "origin": base, "permissions": ["clipboardReadWrite", "clipboardSanitizedWrite"]})
        open_by_search(wait, search, "invoice.address", "INVOICE.ADDRESS")
        level = wait.until(lambda d: level_box(d, "company", "INVOICE.ADDRESS"))
        for copy, text in ((driver.find_element(By.ID, "copy-name"), "INVOICE.ADDRESS"),
                           (level.find_element(By.CSS_SELECTOR, ".value-row .copy"),
                            "Main Street 1\nSpringfield")):
            copy.click()
            wait_message(wait, "copied")
            pasted = driver.execute_async_script(
                "navigator.clipboard.readText().then(arguments[0], (e) => arguments[0]('failed: ' + e))")
            check(pasted == text, f"the clipboard holds {pasted!r}")
        # The preference's history, newest first.
        driver.find_element(By.CSS_SELECTOR, "#history > summary").click()
        rows = wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#history-list tbody tr"))
        check("insert" in rows[-1].text and "alice" in rows[-1].text,
              f"the history's first change reads {rows[-1].text!r}")

        # The hostile value is text: no element made of it, no script run.
        open_by_search(wait, search, "hostile", "WEB.HOSTILE")
        level = wait.until(lambda d: level_box(d, "company", "WEB.HOSTILE"))
        check(level.find_element(By.CLASS_NAME, "value").text == HOSTILE, "the hostile value")
        check(driver.execute_script("return document.querySelectorAll('img').length") == 0,
              "the hostile value became an element")
        check_no_alert(driver)

        clear_search(search)
        work_at_scale(driver, wait, tool, search)
        work_by_keyboard(driver, wait, tool, search)
        if axe:
            check_accessibility(driver, axe)
        else:
            print("browser test: no --axe given, the accessibility check is left out", file=sys.stderr)

        # The screenshot for the guide: a preference at several levels.
        open_by_search(wait, search, "re", "REPORT.THEME")
        wait.until(lambda d: level_box(d, "carol"))
        first = driver.find_element(By.CSS_SELECTOR, "#tree > li")
        driver.execute_script("arguments[0].focus()", first)
        ActionChains(driver).send_keys(Keys.ARROW_LEFT).perform()
        wait.until(lambda d: first.get_attribute("aria-expanded") == "false")
        driver.execute_script("window.scrollTo(0, 0)")
        if screenshot:
            driver.save_screenshot(screenshot)

        # A failed import says so beside the import form, where the user looks.
        bad = os.path.join(tempfile.mkdtemp(prefix="import."), "broken.csv")
        with open(bad, "w") as f:
            f.write("not,the,columns\n1,2,3\n")
        driver.find_element(By.ID, "import-file").send_keys(bad)
        driver.find_element(By.CSS_SELECTOR, "#import-form button[type=submit]").click()
        error = wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "#import-form + .feedback .message.error"))[0]
        check("importing" in error.text, f"the import's error says {error.text!r}")
        check(driver.execute_script("const r = arguments[0].getBoundingClientRect();"
                                    "return r.top >= 0 && r.bottom <= window.innerHeight + 1;", error),
              "the import's error is off screen")
        if location_is_file:
            # A save that waits behind another process's write lock shows the busy sign.
            check_busy_behind_a_lock(driver, wait, location_is_file)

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
        check(tool("get", "--for", "carol", "report.theme").stdout == b"sunset\n",
              "the purge reached another user")
        wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, '#user-list tr[data-user="bob"]'))

        check_no_alert(driver)
        # The page broke no rule of its own security policy.
        log = driver.get_log("browser")
        violations = [e for e in log if "Content Security Policy" in e["message"]]
        check(not violations, f"policy violations: {violations}")
        # No script of the page failed on its own (refused requests are the network's entries).
        failed = [e for e in log if e["level"] == "SEVERE" and e["source"] != "network"]
        check(not failed, f"the page's scripts failed: {failed}")
    except Exception:
        # What the page said, for the one who reads the failure.
        shown = [m.text for m in driver.find_elements(By.CLASS_NAME, "message")]
        print(f"the page's messages: {shown}", file=sys.stderr)
        print(f"the browser's log: {driver.get_log('browser')}", file=sys.stderr)
        rows = [r.get_attribute("data-name") for r in rows_named_prefix(driver, "")]
        print(f"the listing's rows: {rows[:12]}", file=sys.stderr)
        raise
    finally:
        driver.quit()


def work_at_scale(driver, wait, tool, search):
    """The generated names: a window of rows, the tree, a value search, live."""
    total = len(rows_named_prefix(driver, ""))
    note = wait.until(lambda d: d.find_element(By.ID, "prefs-note").text)
    check(str(BULK) in driver.find_element(By.ID, "info").text or note, "no count shown")
    check(total < 200, f"the listing draws {total} rows for {BULK} names")
    # Scrolled to its end, the listing shows the last names.
    driver.execute_script("const b = document.getElementById('prefs'); b.scrollTop = b.scrollHeight;")
    wait.until(lambda d: rows_named(d, "WEB.HOSTILE"))
    check(len(rows_named_prefix(driver, "")) < 200, "scrolling drew every row")

    # The tree: a branch shows its names in the listing, and opens.
    item = wait.until(lambda d: tree_item(d, "BULK"))
    item.find_element(By.CLASS_NAME, "tree-label").click()
    wait.until(lambda d: d.find_element(By.ID, "prefix").text == "BULK.")
    wait.until(lambda d: tree_item(d, "BULK.G07"))
    wait.until(lambda d: all(r.get_attribute("data-name").startswith("BULK.")
                             for r in rows_named_prefix(d, "")) and rows_named_prefix(d, "BULK."))
    wait.until(lambda d: f"{BULK} of" in d.find_element(By.ID, "prefs-note").text)
    tree_item(driver, "BULK.G07").find_element(By.CLASS_NAME, "tree-label").click()
    wait.until(lambda d: rows_named(d, "BULK.G07.ITEM00700"))
    check(all(r.get_attribute("data-name").startswith("BULK.G07.") for r in rows_named_prefix(driver, "")),
          "the tree's branch lists other names")
    driver.find_element(By.ID, "prefix-clear").click()
    wait.until(lambda d: not d.find_element(By.ID, "prefix-row").is_displayed())

    # A search by value finds the one name that holds it.
    Select(driver.find_element(By.ID, "search-in")).select_by_value("value")
    search.send_keys("NEEDLE IN")
    needle = bulk_name(NEEDLE_AT)
    wait.until(lambda d: [r.get_attribute("data-name") for r in rows_named_prefix(d, "")] == [needle])
    Select(driver.find_element(By.ID, "search-in")).select_by_value("name")
    clear_search(search)

    # The page follows the command line by itself: the open preference, the
    # listing and the count.
    search.send_keys("report.theme")
    wait.until(lambda d: rows_named(d, "REPORT.THEME"))[0].click()
    wait.until(lambda d: level_box(d, "carol", "REPORT.THEME"))
    tool("set", "--for", "carol", "report.theme", "sunset")
    wait.until(lambda d: level_box(d, "carol", "REPORT.THEME").find_element(By.CLASS_NAME, "value").text
               == "sunset")
    clear_search(search)
    wait.until(lambda d: "match" not in d.find_element(By.ID, "prefs-note").text)
    count = int(driver.find_element(By.ID, "prefs-note").text.split()[0])
    tool("set", "report.live", "new")
    wait.until(lambda d: d.find_element(By.ID, "prefs-note").text == f"{count + 1} preference(s)")
    check(f"{count + 1} preference(s)" in driver.find_element(By.ID, "info").text,
          "the header counts other than the listing")


def work_by_keyboard(driver, wait, tool, search):
    """Finds, opens and edits a preference without the mouse."""
    keys = ActionChains(driver)
    search.send_keys("bulk.g12.item0120")
    search.send_keys(Keys.ENTER)
    wait.until(lambda d: d.find_element(By.ID, "detail-name").text == "BULK.G12.ITEM01200")
    check(driver.switch_to.active_element.get_attribute("id") == "prefs",
          "Enter in the search leaves the keyboard elsewhere")
    keys.send_keys(Keys.ARROW_DOWN, Keys.ARROW_DOWN, Keys.ENTER).perform()
    wait.until(lambda d: d.find_element(By.ID, "detail-name").text == "BULK.G12.ITEM01202")
    # Type-ahead jumps in the whole listing.
    clear_search(search)
    wait.until(lambda d: "match" not in d.find_element(By.ID, "prefs-note").text)
    driver.find_element(By.ID, "prefs").click()
    keys.send_keys("print.q").perform()
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, '#prefs .pref-row.active[data-name="PRINT.QUEUES"]'))
    keys.send_keys(Keys.ENTER).perform()
    wait.until(lambda d: level_box(d, "company", "PRINT.QUEUES"))
    # Escape closes the preference.
    keys.send_keys(Keys.ESCAPE).perform()
    wait.until(lambda d: not d.find_element(By.ID, "detail").is_displayed())

    # Tab to a level's single-value editor, open it, type, save: all keys.
    driver.find_element(By.ID, "search").click()
    search.send_keys("bulk.g00.item00001", Keys.ENTER)
    wait.until(lambda d: level_box(d, "company", "BULK.G00.ITEM00001"))
    tab_to(driver, '.level[data-level="company"] details.single > summary')
    keys.send_keys(Keys.ENTER).perform()
    tab_to(driver, '.level[data-level="company"] .single-value')
    keys.send_keys(Keys.END, " by keys").perform()
    tab_to(driver, '.level[data-level="company"] .save-value')
    keys.send_keys(Keys.ENTER).perform()
    wait_message(wait, "stored BULK.G00.ITEM00001")
    check(tool("get", "bulk.g00.item00001").stdout == b"bulk value 1 by keys\n",
          "the value edited by keyboard is not what dmtavlin get reads")
    # The page's last change can be undone.
    undo = driver.find_element(By.ID, "undo")
    check("BULK.G00.ITEM00001" in undo.text, f"the undo offered is {undo.text!r}")
    undo.click()
    wait_message(wait, "undid the change of BULK.G00.ITEM00001")
    check(tool("get", "bulk.g00.item00001").stdout == b"bulk value 1\n", "undo did not write the value back")
    wait.until(lambda d: level_box(d, "company", "BULK.G00.ITEM00001").find_element(By.CLASS_NAME, "value").text
               == "bulk value 1")
    # A recorded change reverted from its history: the undo's, newest first.
    driver.find_element(By.CSS_SELECTOR, "#history > summary").click()
    # (The history is drawn again as the page follows its own change.)
    wait.until(lambda d: "bulk value 1 by keys → bulk value 1" in
               d.find_element(By.CSS_SELECTOR, "#history-list tbody tr").text)
    time.sleep(0.5)
    wait.until(lambda d: d.find_element(By.CSS_SELECTOR, "#history-list tbody tr .revert").click() or True)
    wait.until(ec.visibility_of_element_located((By.ID, "confirm")))
    driver.find_element(By.ID, "confirm-ok").click()
    wait_message(wait, "reverted")
    check(tool("get", "bulk.g00.item00001").stdout == b"bulk value 1 by keys\n",
          "the revert did not write the value back")
    driver.find_element(By.CSS_SELECTOR, "#history > summary").click()
    # The tree by keys: down to a branch, open it, into it, show its names.
    first = driver.find_element(By.CSS_SELECTOR, "#tree > li")
    driver.execute_script("arguments[0].focus()", first)
    keys.send_keys(Keys.ARROW_RIGHT).perform()
    wait.until(lambda d: first.get_attribute("aria-expanded") == "true")
    keys.send_keys(Keys.ARROW_RIGHT, Keys.ENTER).perform()
    wait.until(lambda d: d.find_element(By.ID, "prefix").text == "BULK.G00.")
    driver.find_element(By.ID, "prefix-clear").click()
    clear_search(search)


def clear_search(search):
    """Empties the search box as a person would (WebDriver's clear() fires no input event)."""
    search.send_keys(Keys.CONTROL, "a")
    search.send_keys(Keys.DELETE)


def check_busy_behind_a_lock(driver, wait, path):
    """Holds the company file's write lock for a moment while the page saves."""
    search = driver.find_element(By.ID, "search")
    clear_search(search)
    search.send_keys("invoice.address", Keys.ENTER)
    level = wait.until(lambda d: level_box(d, "company", "INVOICE.ADDRESS"))
    open_editor(level, "single")
    level.find_element(By.CLASS_NAME, "single-value").send_keys(" again")
    holder = sqlite3.connect(path, isolation_level=None)
    try:
        holder.execute("BEGIN IMMEDIATE")
        level.find_element(By.CLASS_NAME, "save-value").click()
        wait.until(lambda d: d.find_element(By.ID, "busy").text == "Working…")
        time.sleep(0.5)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    wait_message(wait, "stored INVOICE.ADDRESS")
    wait.until(lambda d: d.find_element(By.ID, "busy").text == "")


def tab_to(driver, selector):
    """Presses Tab until the element `selector` has the keyboard."""
    target = driver.find_element(By.CSS_SELECTOR, selector)
    for _ in range(60):
        if driver.switch_to.active_element == target:
            return
        ActionChains(driver).send_keys(Keys.TAB).perform()
    raise AssertionError(f"Tab never reaches {selector}")


def check_accessibility(driver, axe):
    """axe-core on the page as it stands: no serious or critical violation."""
    with open(axe) as f:
        driver.execute_script(f.read())
    driver.set_script_timeout(60)
    violations = driver.execute_async_script(
        "const done = arguments[0];"
        "axe.run(document, {resultTypes: ['violations']}).then((r) => done(r.violations),"
        " (e) => done([{id: 'axe failed', impact: 'critical', help: String(e), nodes: []}]));")
    bad = [f"{v['id']} ({v['impact']}): {v['help']} at "
           f"{[n.get('target') for n in v['nodes']][:3]}"
           for v in violations if v.get("impact") in ("serious", "critical")]
    check(not bad, "accessibility violations:\n" + "\n".join(bad))


def tree_item(driver, path):
    items = driver.find_elements(By.CSS_SELECTOR, f'#tree li[data-path="{path}"]')
    return items[0] if items and items[0].is_displayed() else None


def rows_named_prefix(driver, prefix):
    return [r for r in driver.find_elements(By.CSS_SELECTOR, "#prefs .pref-row[data-name]")
            if r.get_attribute("data-name").startswith(prefix)]


def rows_named(driver, name):
    return driver.find_elements(By.CSS_SELECTOR, f'#prefs .pref-row[data-name="{name}"]')


def level_box(driver, level, name=None):
    if name is not None and driver.find_element(By.ID, "detail-name").text != name:
        return None
    boxes = driver.find_elements(By.CSS_SELECTOR, f'#levels .level[data-level="{level}"]')
    return boxes[0] if boxes else None


def open_by_search(wait, search, text, name):
    """Searches names for `text` and clicks the row of `name`."""
    search.clear()
    search.send_keys(text)
    wait.until(lambda d: rows_named(d, name))[0].click()


def open_editor(level, kind):
    """Opens a level's single-value or list editor (a refresh keeps it open)."""
    details = level.find_element(By.CSS_SELECTOR, f"details.{kind}")
    if details.get_attribute("open") is None:
        details.find_element(By.TAG_NAME, "summary").click()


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

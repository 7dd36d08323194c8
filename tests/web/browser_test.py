"""The web box in a real browser against a real server.

Starts the biometric service simulator and `rurove run` with developer tools on in a temporary
folder, then drives headless Chromium through chromedriver:
  - "/api/" shows the API browser listing the operations of the description;
  - the administrator logs in through its authorise dialog (password grant), reloads the page
    and, still logged in, tries GET /v1/menus, which answers 200 with the menu tree;
  - "/demo/" shows "alive" and the running build's version;
  - no page asks anything of any other server.

    browser_test.py <rurove> <rurivuruz-sim> [<screenshot folder>]
"""
import json
import os
import shutil
import sys
import tempfile
import traceback

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions as ec
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from servers import WAIT, Servers, wait_for  # noqa: E402


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--ignore-certificate-errors", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--window-size=1400,1000"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"performance": "ALL"})
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)


def requested_urls(driver):
    urls = []
    for entry in driver.get_log("performance"):
        message = json.loads(entry["message"])["message"]
        if message.get("method") == "Network.requestWillBeSent":
            urls.append(message["params"]["request"]["url"])
    return urls


def test_api_browser_lists_the_operations(driver, servers, shots):
    driver.get(servers.base + "/api/")
    description = servers.get("/api/swagger.json")
    assert description is not None, "the description is not served beside the page"
    operations = sum(len(item) for item in description["paths"].values())
    # The page keeps only the operations near the view in the document: note each one while
    # scrolling a screen at a time to the end.
    seen, texts = set(), []

    def at_end():
        shown = driver.execute_script(
            "return Array.from(document.querySelectorAll('.opblock'))"
            ".map(e => [e.id, e.querySelector('.opblock-summary').innerText])")
        seen.update(i for i, _ in shown if i)
        texts.extend(t for _, t in shown)
        return driver.execute_script(
            "const done = window.scrollY + window.innerHeight >= document.body.scrollHeight - 2;"
            "window.scrollBy(0, window.innerHeight / 2); return done;")

    wait_for("the end of the page", at_end, timeout=5 * WAIT)
    assert len(seen) == operations, f"{len(seen)} operations listed, the description has {operations}"
    assert "operations-Menus-Menus_GetMenus" in seen, "GET /v1/menus is not listed"
    page = "\n".join(texts)
    for text in ("GetMenus gives a list of all menus", "/v1/menus", "/oauth/token", "/v1/users"):
        assert text in page, f"{text!r} is not on the page"
    driver.execute_script("window.scrollTo(0, 0)")
    driver.save_screenshot(os.path.join(shots, "api.png"))


def test_administrator_logs_in_and_tries_the_menus(driver, servers, shots):
    wait = WebDriverWait(driver, WAIT)
    # The operation's deep link brings it into view on a fresh load.
    driver.get("about:blank")
    driver.get(servers.base + "/api/#/Menus/Menus_GetMenus")
    operation = wait.until(ec.presence_of_element_located((By.ID, "operations-Menus-Menus_GetMenus")))
    wait.until(ec.element_to_be_clickable((By.CSS_SELECTOR, "button.authorize"))).click()
    wait.until(ec.visibility_of_element_located((By.ID, "oauth_username"))).send_keys("admin")
    driver.find_element(By.ID, "oauth_password").send_keys(servers.password)
    driver.find_element(By.CSS_SELECTOR, ".auth-btn-wrapper .authorize").click()
    wait.until(ec.presence_of_element_located((By.XPATH, "//button[normalize-space()='Logout']")))
    driver.find_element(By.CSS_SELECTOR, ".auth-btn-wrapper .btn-done, button.close-modal").click()

    # The login outlives a reload of the page; what the browser keeps of it is the token, not the
    # password typed in the dialog.
    kept = driver.execute_script("return window.localStorage.getItem('authorized')")
    assert kept and "access_token" in kept, f"the login is not kept: {kept!r}"
    assert servers.password not in kept, "the browser keeps the password typed in the dialog"
    driver.refresh()
    wait.until(ec.presence_of_element_located((By.ID, "operations-Menus-Menus_GetMenus")))
    wait.until(ec.presence_of_element_located((By.CSS_SELECTOR, "button.authorize.locked")))

    # The dialog (or the reload) took the page back to its top, where the operation is out of
    # the document.
    driver.execute_script("window.scrollTo(0, 0)")

    # The page draws only the operations near the view, and may draw its list again as the
    # login's state reaches it: the operation can leave the document right after it was found,
    # so it is looked for (scrolling) until it stays in the middle of the view.
    held = {}

    def centred():
        try:
            element = driver.find_elements(By.ID, "operations-Menus-Menus_GetMenus")
            if not element:
                # Down half a view at a time, and from the top again past the end.
                driver.execute_script(
                    "if (window.scrollY + window.innerHeight >= document.body.scrollHeight - 2) window.scrollTo(0, 0);"
                    " else window.scrollBy(0, window.innerHeight / 2);")
                return False
            driver.execute_script("arguments[0].scrollIntoView({block: 'center'})", element[0])
            element[0].find_element(By.CSS_SELECTOR, ".opblock-summary")
        except (NoSuchElementException, StaleElementReferenceException):
            return False
        held["operation"] = element[0]
        return True

    wait_for("GET /v1/menus in view", centred)
    operation = held["operation"]
    if not operation.find_elements(By.CSS_SELECTOR, ".try-out__btn"):
        operation.find_element(By.CSS_SELECTOR, ".opblock-summary").click()
    wait.until(lambda d: operation.find_elements(By.CSS_SELECTOR, ".try-out__btn"))[0].click()
    wait.until(lambda d: operation.find_elements(By.CSS_SELECTOR, ".execute"))[0].click()
    status = wait.until(lambda d: operation.find_elements(By.CSS_SELECTOR, ".live-responses-table tr.response .response-col_status"))
    assert status[0].text.strip().startswith("200"), "GET /v1/menus answered " + status[0].text
    body = operation.find_element(By.CSS_SELECTOR, ".live-responses-table tr.response .response-col_description pre").text
    reply = json.loads(body)
    assert reply["total"] > 0 and reply["menus"], "no menu tree: " + body
    assert all("menus" in section for section in reply["menus"]), body
    driver.save_screenshot(os.path.join(shots, "api-menus.png"))


def test_demo_shows_alive_and_the_version(driver, servers, shots):
    driver.get(servers.base + "/demo/")
    wait = WebDriverWait(driver, WAIT)
    wait.until(ec.text_to_be_present_in_element((By.ID, "alive"), "alive"))
    version = servers.get("/api/v1/version")
    assert version and version["version"], "the version route gives no version"
    wait.until(ec.text_to_be_present_in_element((By.ID, "build"), version["version"]))
    assert "GET ../api/v1/version" in driver.find_element(By.ID, "log").text
    assert version["version"] in driver.find_element(By.ID, "response").text
    driver.save_screenshot(os.path.join(shots, "demo.png"))


def main(argv):
    rurove, sim = argv[1], argv[2]
    shots = argv[3] if len(argv) > 3 else tempfile.gettempdir()
    os.makedirs(shots, exist_ok=True)
    # Chromium and chromedriver leave folders of their own in the temporary folder: give them one
    # that goes with the run.
    scratch = tempfile.mkdtemp(prefix="web_browser_test_tmp_")
    os.environ["TMPDIR"] = scratch
    servers = Servers(rurove, sim)
    driver = None
    passed = failed = 0
    try:
        driver = browser()
        for test in (test_api_browser_lists_the_operations, test_administrator_logs_in_and_tries_the_menus,
                     test_demo_shows_alive_and_the_version):
            try:
                test(driver, servers, shots)
                print("PASS", test.__name__)
                passed += 1
            except Exception:
                print("FAIL", test.__name__)
                traceback.print_exc()
                failed += 1
        outside = [u for u in requested_urls(driver)
                   if not u.startswith(servers.base + "/") and not u.startswith(("data:", "blob:"))]
        if outside:
            print("FAIL nothing_is_requested_from_outside:", outside)
            failed += 1
        else:
            print("PASS nothing_is_requested_from_outside")
            passed += 1
    finally:
        if driver is not None:
            driver.quit()
        if failed:
            servers.server_log.seek(0)
            print("server output:\n" + servers.server_log.read()[-4000:])
        servers.stop()
        shutil.rmtree(scratch, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

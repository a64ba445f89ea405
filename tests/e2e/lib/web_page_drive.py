"""Drives the daemon's web page in headless chromium: adds a task by magnet
link and one by .torrent upload, pauses and resumes one, keeps a screenshot,
removes both (one with its files). Arguments: URL, .torrent path, magnet
link, screenshot path, profile folder."""
import base64
import sys

sys.path.insert(0, __file__.rsplit("/", 1)[0])
from cdp_pipe import Browser  # noqa: E402

url, torrent, magnet, shot, profile = sys.argv[1:6]
browser = Browser(profile)
try:
    browser.call("Page.navigate", {"url": url})
    browser.wait_for("document.readyState === 'complete' && !!document.getElementById('add-magnet')")
    browser.wait_for("document.getElementById('empty') && !document.getElementById('empty').hidden")

    # Magnet link.
    browser.evaluate("document.getElementById('magnet').value = %s;"
                     "document.getElementById('add-magnet').click(); true" % repr(magnet))
    browser.wait_for("document.querySelectorAll('.task').length === 1")

    # .torrent upload through the file field.
    document = browser.call("DOM.getDocument")
    node = browser.call("DOM.querySelector",
                        {"nodeId": document["root"]["nodeId"], "selector": "#file"})["nodeId"]
    browser.call("DOM.setFileInputFiles", {"nodeId": node, "files": [torrent]})
    browser.wait_for("document.querySelectorAll('.task').length === 2")
    browser.wait_for("document.getElementById('message').textContent.startsWith('✓ 追加しました')")

    # Pause the uploaded task (the newest stands first), then resume it.
    first = "document.querySelector('.task')"
    browser.evaluate(first + ".querySelector('.pause').click(); true")
    browser.wait_for(first + ".querySelector('.resume') !== null && "
                     + first + ".querySelector('.state').textContent === '停止中'")
    browser.wait_for("document.getElementById('total-paused').textContent === '1'")
    shot_data = browser.call("Page.captureScreenshot", {"format": "png"})["data"]
    with open(shot, "wb") as out:
        out.write(base64.b64decode(shot_data))
    browser.evaluate(first + ".querySelector('.resume').click(); true")
    browser.wait_for(first + ".querySelector('.pause') !== null")

    # Remove: the uploaded task with its files, the magnet one without.
    browser.evaluate(first + ".querySelector('.remove').click(); true")
    browser.wait_for(first + ".querySelector('.remove-files') !== null")
    browser.evaluate(first + ".querySelector('.remove-files').click(); true")
    browser.wait_for("document.querySelectorAll('.task').length === 1")
    browser.evaluate(first + ".querySelector('.remove').click(); true")
    browser.wait_for(first + ".querySelector('.remove-keep') !== null")
    browser.evaluate(first + ".querySelector('.remove-keep').click(); true")
    browser.wait_for("document.querySelectorAll('.task').length === 0")
    print("web page: added, paused, resumed and removed two tasks")
finally:
    browser.close()

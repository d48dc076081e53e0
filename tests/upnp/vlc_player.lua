-- A VLC interface script for vlc_test.sh: finds the media server named in
-- REELHOUSE_SERVER through VLC's own UPnP discovery, plays the server (VLC
-- browses it and starts the first item it finds), seeks to three quarters of
-- the item once it plays, and quits once playback goes on from there. Each
-- step is printed on standard error as "vlc_player: WORD ..."; every wait is
-- bounded, and the script quits VLC whatever happens.
local function say(...)
    io.stderr:write("vlc_player: " .. table.concat({...}, " ") .. "\n")
    io.stderr:flush()
end

local function sleep(seconds)
    vlc.misc.mwait(vlc.misc.mdate() + seconds * 1000000)
end

-- Polls every 0.1 s, at most `seconds`, until `found` returns a value.
local function poll(seconds, found)
    for _ = 1, seconds * 10 do
        local value = found()
        if value then return value end
        sleep(0.1)
    end
end

local PLAYING = 2 -- the input's "state" variable while it plays

local function playing_position()
    local input = vlc.object.input()
    if input and vlc.var.get(input, "state") == PLAYING then
        return vlc.var.get(input, "position"), input
    end
end

local function run()
    local name = os.getenv("REELHOUSE_SERVER")
    vlc.sd.add("upnp")
    local server = poll(30, function()
        local node = vlc.playlist.get("Universal Plug'n'Play")
        for _, child in ipairs(node and node.children or {}) do
            if child.name == name then return child end
        end
    end)
    if not server then return say("missing", "no server named", name) end
    say("found", server.path)

    vlc.playlist.gotoitem(server.id)
    local started = poll(30, function()
        local position = playing_position()
        return position and position > 0 and position < 0.5
    end)
    local item = vlc.input.item()
    if not started or not item then return say("missing", "nothing played") end
    say("playing", item:uri())

    local _, input = playing_position()
    vlc.var.set(input, "position", 0.75)
    local resumed = poll(20, function()
        local position = playing_position()
        return position and position > 0.76
    end)
    if not resumed then return say("missing", "playback did not go on after the seek") end
    say("seeked", item:uri())
end

run()
vlc.misc.quit()

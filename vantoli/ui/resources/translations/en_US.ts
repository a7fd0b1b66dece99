<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US" sourcelanguage="en_US">
<context>
    <name>AddNotice</name>
    <message numerus="yes">
        <source>and %n more</source>
        <translation>
            <numerusform>and %n more</numerusform>
            <numerusform>and %n more</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>BookmarksWidget</name>
    <message numerus="yes">
        <source>%n days ago</source>
        <translation>
            <numerusform>%n day ago</numerusform>
            <numerusform>%n days ago</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>MainWindowMenu</name>
    <message numerus="yes">
        <source>Playlist cache cleared: %n files, {size:.1f} MB</source>
        <translation>
            <numerusform>Playlist cache cleared: %n file, {size:.1f} MB</numerusform>
            <numerusform>Playlist cache cleared: %n files, {size:.1f} MB</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>MultiPlaylistsWidget</name>
    <message numerus="yes">
        <source>%n tracks</source>
        <translation>
            <numerusform>%n track</numerusform>
            <numerusform>%n tracks</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>StateNotice</name>
    <message numerus="yes">
        <source>Saved bookmarks that could not be read and were left out: %n.</source>
        <translation>
            <numerusform>Saved bookmarks that could not be read and were left out: %n.</numerusform>
            <numerusform>Saved bookmarks that could not be read and were left out: %n.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Saved tracks that could not be read and were left out of their playlists: %n.</source>
        <translation>
            <numerusform>Saved tracks that could not be read and were left out of their playlists: %n.</numerusform>
            <numerusform>Saved tracks that could not be read and were left out of their playlists: %n.</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Saved entries that could not be read and were left out: %n.</source>
        <translation>
            <numerusform>Saved entries that could not be read and were left out: %n.</numerusform>
            <numerusform>Saved entries that could not be read and were left out: %n.</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>TransportService</name>
    <message numerus="yes">
        <source>Scan complete: %n plugins found; folders searched: %1</source>
        <translation>
            <numerusform>Scan complete: %n plugin found; folders searched: %1</numerusform>
            <numerusform>Scan complete: %n plugins found; folders searched: %1</numerusform>
        </translation>
    </message>
</context>
<context>
    <name>VstScanService</name>
    <message numerus="yes">
        <source>Discovered %n candidates</source>
        <translation>
            <numerusform>Discovered %n candidate</numerusform>
            <numerusform>Discovered %n candidates</numerusform>
        </translation>
    </message>
</context>
</TS>

<#
.SYNOPSIS
Publishes the current Windows build as a release of the development feed and sets up
the development installation; the Windows counterpart of tools/release.sh.

.DESCRIPTION
The release folder is assembled from build\windows (the launcher, the demo game's
client and server) and the game data in demo\assets (or -Assets). It is published into
feed\ with the development key tools\dev-key\secret.key, generated on first use and
never committed. dist\ becomes the development installation with the local feed "feed";
an existing one keeps its settings and state and gets the new launcher.

Every call of kbo-release is checked: the script stops with an error as soon as one
fails, and nothing after it runs.

.PARAMETER Version
The release's version, a whole number of at least 1. Without it the release is the
next version of the feed (kbo-release publish --next-version); 0 is refused.

.PARAMETER Assets
The folder of game data that becomes assets\ of the release (default: demo\assets).

.PARAMETER Channel
The update channel, 1 to 32 characters of a-z, 0-9, "-" and "_" (default: dev).

.EXAMPLE
tools\Release.ps1
Publishes the build as the next release of feed\ and refreshes dist\.

.EXAMPLE
tools\Release.ps1 -Version 7 -Assets D:\art\export
Publishes release 7 with the game data of D:\art\export.
#>
param(
    [UInt64]$Version,
    [string]$Assets = "",
    [string]$Channel = "dev"
)
$ErrorActionPreference = "Stop"
if ($PSBoundParameters.ContainsKey("Version") -and $Version -eq 0) {
    throw "-Version must be at least 1; leave it out for the feed's next version"
}
$project = Split-Path -Parent $PSScriptRoot
if ($Assets -eq "") { $Assets = Join-Path $project "demo\assets" }
if (-not (Test-Path -LiteralPath $Assets -PathType Container)) { throw "$Assets is not a folder" }

$build = Join-Path $project "build\windows"
$tool = Join-Path $build "kbo-release.exe"
$launcher = Join-Path $build "KeltoBrimleOskavane.exe"
$client = Join-Path $build "demo\kelto-brimle-oskavane.exe"
$server = Join-Path $build "demo\brimle-server.exe"
foreach ($f in @($tool, $launcher, $client, $server)) {
    if (-not (Test-Path -LiteralPath $f -PathType Leaf)) { throw "$f is missing; build the windows preset first" }
}

# Runs kbo-release and returns what it printed; any exit code but 0 stops the script.
function Invoke-Tool {
    $output = & $tool @args
    if ($LASTEXITCODE -ne 0) { throw "kbo-release $($args[0]) failed with exit code $LASTEXITCODE" }
    return $output
}

$key = Join-Path $project "tools\dev-key\secret.key"
if (-not (Test-Path -LiteralPath $key -PathType Leaf)) {
    New-Item -ItemType Directory -Force -Path (Split-Path -Parent $key) | Out-Null
    Invoke-Tool keygen --secret $key | Out-Null
    Write-Host "Release.ps1: new development key in tools\dev-key\ (kept out of git)"
}
$publicKey = ([string](Invoke-Tool pubkey --secret $key)).Trim()
$feed = Join-Path $project "feed"
$versionOption = if ($PSBoundParameters.ContainsKey("Version")) { @("--version", "$Version") } else { @("--next-version") }

$release = Join-Path ([System.IO.Path]::GetTempPath()) ("kbo-release-" + [guid]::NewGuid().ToString("N"))
New-Item -ItemType Directory -Path $release | Out-Null
try {
    Copy-Item -LiteralPath $launcher, $client, $server -Destination $release
    Copy-Item -Recurse -LiteralPath $Assets -Destination (Join-Path $release "assets")
    Invoke-Tool publish --release $release --feed $feed --channel $Channel @versionOption --secret $key | Write-Host
} finally {
    Remove-Item -Recurse -Force -LiteralPath $release
}
Invoke-Tool init --refresh-launcher --install (Join-Path $project "dist") --channel $Channel --public-key $publicKey `
    --feed-local feed --minimum-from-feed $feed --launcher $launcher | Write-Host

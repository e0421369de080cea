# Publishes the current Windows build as the next release of the development feed and
# sets up the development installation; the Windows counterpart of tools/release.sh.
#
#   tools\Release.ps1 [-Version N] [-Assets DIR] [-Channel NAME]
#
# The release folder is assembled from build\windows (the launcher, the demo game's
# client and server) and the game data in demo\assets. It is published into feed\ with
# the development key tools\dev-key\secret.key, generated on first use and never
# committed. dist\ becomes the development installation with the local feed "feed".
param(
    [UInt64]$Version = 0,
    [string]$Assets = "",
    [string]$Channel = "dev"
)
$ErrorActionPreference = "Stop"
$project = Split-Path -Parent $PSScriptRoot
if ($Assets -eq "") { $Assets = Join-Path $project "demo\assets" }

$build = Join-Path $project "build\windows"
$tool = Join-Path $build "kbo-release.exe"
$launcher = Join-Path $build "KeltoBrimleOskavane.exe"
$client = Join-Path $build "demo\kelto-brimle-oskavane.exe"
$server = Join-Path $build "demo\brimle-server.exe"
foreach ($f in @($tool, $launcher, $client, $server)) {
    if (-not (Test-Path -PathType Leaf $f)) { throw "$f is missing; build the windows preset first" }
}

function Invoke-Tool {
    & $tool @args
    if ($LASTEXITCODE -ne 0) { throw "kbo-release $($args[0]) failed with exit code $LASTEXITCODE" }
}

$key = Join-Path $project "tools\dev-key\secret.key"
if (-not (Test-Path -PathType Leaf $key)) {
    New-Item -ItemType Directory -Force -Path (Split-Path -Parent $key) | Out-Null
    Invoke-Tool keygen --secret $key | Out-Null
    Write-Host "Release.ps1: new development key in tools\dev-key\ (kept out of git)"
}
$publicKey = (& $tool pubkey --secret $key).Trim()
$feed = Join-Path $project "feed"
$versionOption = if ($Version -eq 0) { @("--next-version") } else { @("--version", "$Version") }

$release = Join-Path ([System.IO.Path]::GetTempPath()) ("kbo-release-" + [guid]::NewGuid().ToString("N"))
New-Item -ItemType Directory -Path $release | Out-Null
try {
    Copy-Item $launcher, $client, $server -Destination $release
    Copy-Item -Recurse $Assets (Join-Path $release "assets")
    Invoke-Tool publish --release $release --feed $feed --channel $Channel @versionOption --secret $key
} finally {
    Remove-Item -Recurse -Force $release
}
Invoke-Tool init --refresh-launcher --install (Join-Path $project "dist") --channel $Channel --public-key $publicKey `
    --feed-local feed --minimum-from-feed $feed --launcher $launcher
